#include "server/chat/stream_flow.hpp"

#include "net/reason_phrase.hpp"
#include "server/catalog/modified_model_name.hpp"
#include "server/chat/sse_tap_stream.hpp"
#include "server/probe.hpp"
#include "server/json_response.hpp"
#include "util/log.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace tollgard::server::chat {
namespace {

// The host (and any port) of a base URL, for the reachability probe.
std::string probe_host(std::string_view url) {
  while (url.substr(0, 8) == "https://") url.remove_prefix(8);
  while (url.substr(0, 7) == "http://") url.remove_prefix(7);
  return std::string(url.substr(0, url.find('/')));
}

// The event-stream answer: upstream status, event-stream headers, the rate-limit headers, and
// the upstream body relayed through the tap.
net::Response event_stream_answer(const StatePtr& state, net::OutboundResponse upstream,
                                  std::string tap_model, bool is_local,
                                  const std::optional<std::string>& profile) {
  net::Response answer;
  answer.status = upstream.status;
  answer.headers.reserve(kAnswerHeaders);
  answer.headers.push_back({"content-type", "text/event-stream"});
  answer.headers.push_back({"cache-control", "no-cache"});
  answer.headers.push_back({"x-accel-buffering", "no"});
  add_rate_limit_headers(upstream.headers, answer.headers);
  answer.body = std::make_unique<SseTapStream>(std::move(upstream.body), state->stats,
                                               std::move(tap_model), is_local, profile);
  return answer;
}

void record_rate_limits(const StatePtr& state, std::string_view model,
                        const net::Headers& headers) {
  state->stats->record([&](stats::Stats& s) { s.record_rate_limits(model, headers); });
}

// Reads a small error body whole; a body that cannot be read counts as empty.
net::awaitable<std::string> read_body_or_empty(net::ResponseBody body) {
  auto whole = co_await body.read_all();
  if (!whole) co_return std::string();
  co_return std::move(whole).value();
}

// A remote attempt after a failed or rejected local one: the client's model and every message
// it sent, with the same stream options.
struct RemoteFallback {
  net::OutboundRequest outbound;
  AuthSource auth_source;
  std::string model;
};

RemoteFallback build_remote_fallback(const StatePtr& state,
                                     const types::ChatCompletionRequest& current,
                                     const std::string& model,
                                     const std::vector<types::ChatMessage>& received,
                                     const ClientCredentials& client) {
  types::ChatCompletionRequest fallback = current;
  fallback.model = model;
  fallback.messages = received;
  auto post = remote_post(state->config, model, fallback, client);
  return {std::move(post.outbound), post.auth_source, std::move(fallback.model)};
}

}  // namespace

net::awaitable<FlowResult> stream_chat_completions(StatePtr state,
                                                   types::ChatCompletionRequest request,
                                                   ClientCredentials client) {
  const config::Config& config = state->config;
  const std::string model = catalog::modified_model_name(request.model);
  // The messages the client sent, kept aside for a remote fallback when fast routing gives the
  // local model fewer of them; otherwise they are the request's own.
  std::optional<std::vector<types::ChatMessage>> replaced;
  bool explicit_flag = true;

  if (!client.skip_classification) {
    if (auto route = decide_fast_route(config, request)) {
      const std::string_view intent = types::to_string(route->classification.intent);
      const float confidence = route->classification.confidence;
      if (!route->kept.empty()) {
        log::info(log::kServerTarget,
                  "Fast routing: intent={} conf={:.2f} → local LLM, messages {}/{}", intent,
                  confidence, route->kept.size(), request.messages.size());
        replaced = std::exchange(request.messages, std::move(route->kept));
        request.model = config.llm.model;
      } else {
        log::info(log::kServerTarget,
                  "Fast routing: intent={} conf={:.2f} — all {} messages exceed local budget, "
                  "falling back to remote",
                  intent, confidence, request.messages.size());
      }
      explicit_flag = false;
    }
  }
  const std::vector<types::ChatMessage>& received = replaced ? *replaced : request.messages;
  const bool is_local = request.model == config.llm.model;
  const bool explicit_local = is_local && explicit_flag;

  state->stats->record([&](stats::Stats& s) {
    if (is_local) {
      s.record_llm_stream(config.llm.model, client.profile_view());
    } else {
      s.record_stream(model, client.profile_view());
    }
  });

  // First attempt.
  const auto start = std::chrono::steady_clock::now();
  if (!request.stream_options) request.stream_options = types::StreamOptions{true};
  const std::uint64_t body_bytes = estimated_body_bytes(request);
  std::optional<RemotePost> remote;
  if (!is_local) remote = remote_post(config, request.model, request, client);
  auto outbound = remote ? std::move(remote->outbound) : json_post(config.llm.endpoint, request);

  auto sent = co_await state->http_client->send(std::move(outbound));
  if (!sent) {
    const net::HttpError& failure = sent.error();
    const double elapsed = seconds_since(start);
    if (explicit_local) {
      log::error(log::kServerTarget,
                 "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} — "
                 "explicit local request, not falling back",
                 model, elapsed, failure.is_connect(), failure.is_timeout(),
                 error::error_chain(failure));
      co_return error::Error::upstream("Local LLM unavailable: " + failure.message);
    }
    if (is_local) {
      log::error(log::kServerTarget,
                 "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} — "
                 "falling back to remote",
                 model, elapsed, failure.is_connect(), failure.is_timeout(),
                 error::error_chain(failure));
      // Connect fallback: any answer is relayed as an event stream.
      auto fallback = build_remote_fallback(state, request, model, received, client);
      auto retried = co_await state->http_client->send(std::move(fallback.outbound));
      if (!retried) {
        co_return error::Error::upstream("Fallback to remote stream failed: " +
                                         retried.error().message);
      }
      net::OutboundResponse upstream = std::move(retried).value();
      record_rate_limits(state, model, upstream.headers);
      co_return event_stream_answer(state, std::move(upstream), model, false, client.profile);
    }
    log::error(log::kServerTarget,
               "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
               "timeout={} body={} decode={}): {} | debug: {}",
               model, elapsed, body_bytes, failure.is_connect(), failure.is_timeout(),
               failure.is_body(), failure.is_decode(), error::error_chain(failure),
               failure.debug());
    probe_upstream(co_await boost::asio::this_coro::executor,
                   fmt::format("{}:443", probe_host(remote->selection.url)));
    co_return error::Error::upstream("Failed to call upstream: " + failure.message);
  }

  net::OutboundResponse upstream = std::move(sent).value();
  if (!is_local) record_rate_limits(state, model, upstream.headers);
  if (is_local && upstream.status == 400) {
    std::string body = co_await read_body_or_empty(std::move(upstream.body));
    const std::string text = lossy_text(body);
    log::error(log::kServerTarget, "Local LLM 400 (model={}): {}", model, text);
    const bool overflow = text.find("exceed") != std::string::npos ||
                          text.find("context") != std::string::npos;
    if (!overflow) co_return json_response(400, std::move(body));
    if (explicit_local) {
      log::error(log::kServerTarget,
                 "Context overflow on explicit local request (model={}) — not falling back",
                 model);
      co_return json_response(400, std::move(body));
    }
    log::error(log::kServerTarget, "Context overflow — falling back to remote for model={}",
               model);
    auto fallback = build_remote_fallback(state, request, model, received, client);
    log::error(log::kServerTarget, "Fallback request: url={} model={} auth_source={}",
               fallback.outbound.url, fallback.model, to_string(fallback.auth_source));
    auto retried = co_await state->http_client->send(std::move(fallback.outbound));
    if (!retried) {
      co_return error::Error::upstream("Fallback to remote failed: " + retried.error().message);
    }
    net::OutboundResponse remote = std::move(retried).value();
    if (remote.status >= 200 && remote.status <= 299) {
      log::error(log::kServerTarget, "Fallback to remote succeeded: status={}",
                 net::status_text(remote.status));
      record_rate_limits(state, model, remote.headers);
      co_return event_stream_answer(state, std::move(remote), model, false, client.profile);
    }
    std::string remote_body = co_await read_body_or_empty(std::move(remote.body));
    log::error(log::kServerTarget, "Fallback to remote failed: status={} body={}",
               net::status_text(remote.status), lossy_text(remote_body));
    co_return json_response(remote.status, std::move(remote_body));
  }
  if (upstream.status < 200 || upstream.status > 299) {
    log::error(log::kServerTarget, "Stream upstream returned non-2xx: {} (model={} local={})",
               net::status_text(upstream.status), model, is_local);
  }
  std::string tap_model = is_local ? config.llm.model : model;
  co_return event_stream_answer(state, std::move(upstream), std::move(tap_model), is_local,
                                client.profile);
}

}  // namespace tollgard::server::chat
