#include "server/chat/local_passthrough.hpp"

#include "server/catalog/modified_model_name.hpp"
#include "server/chat/usage.hpp"
#include "server/json_response.hpp"
#include "util/log.hpp"

namespace tollgard::server::chat {

net::awaitable<FlowResult> local_llm_passthrough(StatePtr state,
                                                 types::ChatCompletionRequest request,
                                                 std::optional<std::string> profile) {
  const std::string model = catalog::modified_model_name(request.model);
  auto outbound = json_post(state->config.llm.endpoint, request);
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await state->http_client->send(std::move(outbound));
  if (!sent) {
    const net::HttpError& failure = sent.error();
    log::error(log::kServerTarget,
               "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model,
               seconds_since(start), failure.is_connect(), failure.is_timeout(),
               error::error_chain(failure));
    co_return error::Error::upstream("Failed to call local LLM: " + failure.message);
  }
  net::OutboundResponse response = std::move(sent).value();
  auto body = co_await response.body.read_all();
  if (!body) {
    co_return error::Error::upstream("Failed to read local LLM response: " + body.error().message);
  }
  if (const auto usage = extract_usage(*body)) {
    state->stats->record([&](stats::Stats& s) {
      std::optional<std::string_view> profile_name;
      if (profile) profile_name = *profile;
      s.record_llm(model, profile_name, usage->prompt_tokens.value_or(0),
                   usage->completion_tokens.value_or(0));
    });
  }
  log::info(log::kServerTarget, "Local LLM complete (model={} elapsed={:.1f}s)", model,
            seconds_since(start));
  co_return json_response(response.status, std::move(body).value());
}

}  // namespace tollgard::server::chat
