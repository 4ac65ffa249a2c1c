#include "server/chat/non_stream.hpp"

#include "net/reason_phrase.hpp"
#include "server/catalog/modified_model_name.hpp"
#include "server/chat/local_passthrough.hpp"
#include "server/chat/usage.hpp"
#include "server/json_response.hpp"
#include "util/log.hpp"

namespace tollgard::server::chat {
namespace {

// The relayed answer: upstream status, JSON content type, the rate-limit headers, and for the
// remote call the upstream's request id.
net::Response relayed_answer(const net::OutboundResponse& upstream, std::string body,
                             bool with_request_id) {
  net::Response answer = json_response(upstream.status, std::move(body));
  add_rate_limit_headers(upstream.headers, answer.headers);
  if (with_request_id) {
    if (const auto id = net::find_header(upstream.headers, "x-request-id")) {
      answer.headers.push_back({"x-tollgard-request-id", std::string(*id)});
    }
  }
  return answer;
}

}  // namespace

net::awaitable<FlowResult> route_non_stream(StatePtr state, types::ChatCompletionRequest request,
                                            ClientCredentials client) {
  const config::Config& config = state->config;
  if (!client.skip_classification) {
    if (auto route = decide_fast_route(config, request)) {
      const std::string_view intent = types::to_string(route->classification.intent);
      const float confidence = route->classification.confidence;
      if (route->kept.empty()) {
        log::info(log::kServerTarget,
                  "Fast routing (non-stream): intent={} conf={:.2f} — all {} messages exceed "
                  "local budget, falling back",
                  intent, confidence, request.messages.size());
      } else {
        log::info(log::kServerTarget,
                  "Fast routing (non-stream): intent={} conf={:.2f} → local LLM, messages {}/{}",
                  intent, confidence, route->kept.size(), request.messages.size());
        types::ChatCompletionRequest local = request;
        local.messages = std::move(route->kept);
        local.model = config.llm.model;
        auto answer = co_await local_llm_passthrough(state, std::move(local), client.profile);
        if (answer) co_return answer;
        log::warn(log::kServerTarget,
                  "Fast routing (non-stream): local LLM unavailable ({}), falling back to remote",
                  answer.error().display());
      }
    }
  }
  if (request.model == config.llm.model) {
    co_return co_await local_llm_passthrough(state, std::move(request), client.profile);
  }
  co_return co_await non_stream_chat_completions(state, std::move(request), std::move(client));
}

net::awaitable<FlowResult> non_stream_chat_completions(StatePtr state,
                                                       types::ChatCompletionRequest request,
                                                       ClientCredentials client) {
  const std::string model = catalog::modified_model_name(request.model);
  auto outbound = remote_post(state->config, model, request, client).outbound;
  const std::uint64_t body_bytes = estimated_body_bytes(request);
  const auto start = std::chrono::steady_clock::now();

  auto sent = co_await state->http_client->send(std::move(outbound));
  if (!sent) {
    const net::HttpError& failure = sent.error();
    log::error(log::kServerTarget,
               "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
               "timeout={}): {}",
               model, seconds_since(start), body_bytes, failure.is_connect(),
               failure.is_timeout(), error::error_chain(failure));
    co_return error::Error::upstream("Failed to call upstream: " + failure.message);
  }
  net::OutboundResponse upstream = std::move(sent).value();
  auto body = co_await upstream.body.read_all();
  if (!body) {
    co_return error::Error::upstream("Failed to read upstream response: " + body.error().message);
  }
  if (const auto usage = extract_usage(*body)) {
    state->stats->record([&](stats::Stats& s) {
      s.record_remote(model, client.profile_view(), usage->prompt_tokens.value_or(0),
                      usage->completion_tokens.value_or(0));
    });
  }
  log::info(log::kServerTarget, "Non-stream complete (model={} elapsed={:.1f}s status={})", model,
            seconds_since(start), net::status_text(upstream.status));
  net::Response answer = relayed_answer(upstream, std::move(body).value(), true);
  state->stats->record([&](stats::Stats& s) { s.record_rate_limits(model, upstream.headers); });
  co_return answer;
}

net::awaitable<FlowResult> upstream_passthrough(StatePtr state,
                                                types::ChatCompletionRequest request,
                                                ClientCredentials client) {
  const std::string model = catalog::modified_model_name(request.model);
  auto outbound = remote_post(state->config, model, request, client).outbound;

  auto sent = co_await state->http_client->send(std::move(outbound));
  if (!sent) co_return error::Error::upstream("Failed to call upstream: " + sent.error().message);
  net::OutboundResponse upstream = std::move(sent).value();
  auto body = co_await upstream.body.read_all();
  if (!body) {
    co_return error::Error::upstream("Failed to read upstream response: " + body.error().message);
  }
  const auto usage = extract_usage(*body).value_or(TokenCounts{});
  state->stats->record([&](stats::Stats& s) {
    s.record_bypass(model, client.profile_view(), usage.prompt_tokens.value_or(0),
                    usage.completion_tokens.value_or(0));
    s.record_rate_limits(model, upstream.headers);
  });
  co_return relayed_answer(upstream, std::move(body).value(), false);
}

}  // namespace tollgard::server::chat
