#include "server/chat/stream_flow.hpp"

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "net/reason_phrase.hpp"
#include "server/chat/context_overflow.hpp"
#include "server/chat/peeked_body.hpp"
#include "server/chat/secrets_answers.hpp"
#include "server/chat/spend_accounting.hpp"
#include "server/chat/sse_tap_stream.hpp"
#include "server/json_response.hpp"
#include "server/probe.hpp"
#include "util/log.hpp"

namespace tollgard::server::chat {
namespace {

// How much of a local 500 is read ahead for an overflow marker: far more than any error body.
constexpr std::size_t kOverflowPeekBytes = 64 * 1024;

// The event-stream answer: upstream status, event-stream headers, the rate-limit headers, and
// the upstream body relayed through the tap.
net::Response event_stream_answer(const StatePtr& state, net::OutboundResponse upstream,
                                  std::string tap_model, bool is_local,
                                  const std::optional<std::string>& profile, spend::Meter meter,
                                  TracePtr trace) {
  std::optional<std::string_view> profile_name;
  if (profile) profile_name = *profile;
  meter.record(profile_name, tap_model, 1, 0, 0);
  net::Response answer;
  answer.status = upstream.status;
  answer.headers.reserve(kAnswerHeaders);
  answer.headers.push_back({"content-type", "text/event-stream"});
  answer.headers.push_back({"cache-control", "no-cache"});
  answer.headers.push_back({"x-accel-buffering", "no"});
  add_rate_limit_headers(upstream.headers, answer.headers);
  answer.body =
      std::make_unique<SseTapStream>(std::move(upstream.body), state->stats, std::move(tap_model),
                                     is_local, profile, std::move(meter), std::move(trace));
  return answer;
}

// An upstream answer read whole and relayed as JSON: its status, its body and its retry-after
// headers.
net::Response json_relay(unsigned status, std::string body, const net::Headers& upstream) {
  net::Response answer = json_response(status, std::move(body));
  add_retry_after_headers(upstream, answer.headers);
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

// What the fallback's send brought: the answer (or why none came) and the prices of the
// upstream it went to.
struct FallbackSent {
  Result<net::OutboundResponse, net::HttpError> answer;
  spend::Meter meter;
};

// The fallback's send: the client's model and every message it sent, with the same stream
// options and time limits, to the upstream that serves that model for this client.
net::awaitable<FallbackSent> send_remote_fallback(StatePtr state, RoutingPlan plan,
                                                  std::optional<net::StreamLimits> limits,
                                                  bool log_request) {
  auto request = remote_fallback_request(plan);
  auto post = remote_post(state->config, request.model, request, plan.client);
  post.outbound.stream_limits = limits;
  if (log_request) {
    log::error(log::kServerTarget, "Fallback request: url={} model={} auth_source={}",
               post.outbound.url, request.model, to_string(post.auth_source));
  }
  spend::Meter meter = remote_meter(*state, post.selection);
  const TracePtr trace = plan.trace;
  trace->upstream_sent(metrics::Route::remote, plan.client_model);
  // Awaited apart from the braces: g++ 12 destroys the awaited value of a co_await inside a
  // braced initialiser twice.
  auto answer = co_await state->http_client->send(std::move(post.outbound));
  if (!answer) {
    trace->upstream_failed(answer.error());
  } else {
    trace->upstream_answered(answer->status, answer->headers, std::chrono::steady_clock::now());
  }
  co_return FallbackSent{std::move(answer), std::move(meter)};
}

// The local server could not be reached: a plan that allows it falls back, and any answer of
// the remote side is relayed as an event stream.
net::awaitable<FlowResult> after_local_connect_failure(StatePtr state, RoutingPlan plan,
                                                       std::optional<net::StreamLimits> limits,
                                                       net::HttpError failure, double elapsed) {
  const std::string& model = plan.client_model;
  const TracePtr trace = plan.trace;
  if (plan.keeps_secrets_local() || plan.fallback == Fallback::none)
    trace->upstream_failed(failure);
  if (plan.keeps_secrets_local()) {
    co_return secrets_local_unavailable(*state, *plan.secrets, failure.message);
  }
  if (plan.fallback == Fallback::none) {
    log::error(log::kServerTarget,
               "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} — "
               "explicit local request, not falling back",
               model, elapsed, failure.is_connect(), failure.is_timeout(),
               error::error_chain(failure));
    co_return error::Error::upstream("Local LLM unavailable: " + failure.message);
  }
  log::error(log::kServerTarget,
             "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {} — "
             "falling back to remote",
             model, elapsed, failure.is_connect(), failure.is_timeout(),
             error::error_chain(failure));
  const std::string tap_model = model;
  const auto profile = plan.client.profile;
  auto refused = co_await check_spend_limits(state, profile, spend::Attempt::fallback);
  if (refused) {
    trace->refused();
    co_return std::move(*refused);
  }
  trace->fell_back(metrics::FallbackKind::connect);
  auto retried = co_await send_remote_fallback(state, std::move(plan), limits, false);
  if (!retried.answer) {
    co_return error::Error::upstream("Fallback to remote stream failed: " +
                                     retried.answer.error().message);
  }
  net::OutboundResponse upstream = std::move(retried.answer).value();
  record_rate_limits(state, tap_model, upstream.headers);
  co_return event_stream_answer(state, std::move(upstream), tap_model, false, profile,
                                std::move(retried.meter), trace);
}

// The local server answered 400, or 500 with a marker of a context overflow. Only a context
// overflow falls back, where the plan allows it; the remote side's success is relayed as an
// event stream, its failure as its JSON answer.
net::awaitable<FlowResult> after_local_rejection(StatePtr state, RoutingPlan plan,
                                                 std::optional<net::StreamLimits> limits,
                                                 net::OutboundResponse rejection) {
  const std::string model = plan.client_model;
  std::string body = co_await read_body_or_empty(std::move(rejection.body));
  const std::string text = lossy_text(body);
  log::error(log::kServerTarget, "Local LLM {} (model={}): {}", rejection.status, model, text);
  const bool overflow = is_context_overflow(rejection.status, text);
  if (!overflow) co_return json_relay(rejection.status, std::move(body), rejection.headers);
  if (plan.fallback == Fallback::none) {
    log::error(log::kServerTarget,
               "Context overflow on explicit local request (model={}) — not falling back", model);
    co_return json_relay(rejection.status, std::move(body), rejection.headers);
  }
  log::error(log::kServerTarget, "Context overflow — falling back to remote for model={}", model);
  const auto profile = plan.client.profile;
  const TracePtr trace = plan.trace;
  auto refused = co_await check_spend_limits(state, profile, spend::Attempt::fallback);
  if (refused) {
    trace->refused();
    co_return std::move(*refused);
  }
  trace->fell_back(metrics::FallbackKind::context_overflow);
  auto retried = co_await send_remote_fallback(state, std::move(plan), limits, true);
  if (!retried.answer) {
    co_return error::Error::upstream("Fallback to remote failed: " +
                                     retried.answer.error().message);
  }
  net::OutboundResponse remote = std::move(retried.answer).value();
  if (remote.status >= 200 && remote.status <= 299) {
    log::warn(log::kServerTarget, "Fallback to remote succeeded: status={}",
              net::status_text(remote.status));
    record_rate_limits(state, model, remote.headers);
    co_return event_stream_answer(state, std::move(remote), model, false, profile,
                                  std::move(retried.meter), trace);
  }
  std::string remote_body = co_await read_body_or_empty(std::move(remote.body));
  trace->upstream_done();
  log::error(log::kServerTarget, "Fallback to remote failed: status={} body={}",
             net::status_text(remote.status), lossy_text(remote_body));
  co_return json_relay(remote.status, std::move(remote_body), remote.headers);
}

}  // namespace

net::awaitable<FlowResult> stream_chat_completions(StatePtr state, RoutingPlan plan) {
  // The request is in whole: a stream's life under stream_max_secs counts from here.
  const auto arrived = std::chrono::steady_clock::now();
  const config::Config& config = state->config;
  const auto limits = stream_limits(config.server, arrived);
  const std::string model = plan.client_model;
  const bool is_local = plan.first == Target::local;
  // A lambda inside a coroutine, not a coroutine: clang-tidy 16 mistakes its parameter.
  state->stats->record([&](stats::Stats& s) {  // NOLINT(*-reference-coroutine-*)
    if (is_local) {
      s.record_llm_stream(config.llm.model, plan.client.profile_view());
    } else {
      s.record_stream(model, plan.client.profile_view());
    }
  });

  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t body_bytes = estimated_body_bytes(plan.request);
  std::optional<RemotePost> remote;
  if (!is_local) remote = remote_post(config, plan.request.model, plan.request, plan.client);
  auto outbound =
      remote ? std::move(remote->outbound) : json_post(config.llm.endpoint, plan.request);
  outbound.stream_limits = limits;
  const TracePtr trace = plan.trace;
  trace->upstream_sent(is_local ? metrics::Route::local : metrics::Route::remote,
                       is_local ? config.llm.model : model);
  auto sent = co_await state->http_client->send(std::move(outbound));
  if (!sent) {
    const net::HttpError& failure = sent.error();
    if (is_local) {
      co_return co_await after_local_connect_failure(state, std::move(plan), limits, failure,
                                                     seconds_since(start));
    }
    log::error(log::kServerTarget,
               "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
               "timeout={} body={} decode={}): {} | debug: {}",
               model, seconds_since(start), body_bytes, failure.is_connect(), failure.is_timeout(),
               failure.is_body(), failure.is_decode(), error::error_chain(failure),
               failure.debug());
    trace->upstream_failed(failure);
    probe_upstream(co_await boost::asio::this_coro::executor,
                   probe_address_of(remote->selection.url));
    co_return error::Error::upstream("Failed to call upstream: " + failure.message);
  }

  net::OutboundResponse upstream = std::move(sent).value();
  trace->upstream_answered(upstream.status, upstream.headers, std::chrono::steady_clock::now());
  if (!is_local) record_rate_limits(state, model, upstream.headers);
  if (is_local && plan.keeps_secrets_local() && (upstream.status < 200 || upstream.status > 299)) {
    const std::string body = lossy_text(co_await read_body_or_empty(std::move(upstream.body)));
    log::error(log::kServerTarget, "Local LLM {} (model={}): {}", net::status_text(upstream.status),
               model, body);
    co_return secrets_local_unavailable(
        *state, *plan.secrets, fmt::format("status {}", net::status_text(upstream.status)));
  }
  if (is_local && upstream.status == 400) {
    co_return co_await after_local_rejection(state, std::move(plan), limits, std::move(upstream));
  }
  if (is_local && upstream.status == 500 && plan.fallback != Fallback::none) {
    // Some servers report an overflow as a 500: read ahead for a marker; any other 500 goes on
    // as it came.
    auto peeked = co_await peek_body(std::move(upstream.body), kOverflowPeekBytes);
    upstream.body = std::move(peeked.whole);
    if (is_context_overflow(upstream.status, lossy_text(peeked.bytes))) {
      co_return co_await after_local_rejection(state, std::move(plan), limits, std::move(upstream));
    }
  }
  if (upstream.status < 200 || upstream.status > 299) {
    log::error(log::kServerTarget, "Stream upstream returned non-2xx: {} (model={} local={})",
               net::status_text(upstream.status), model, is_local);
  }
  std::string tap_model = is_local ? config.llm.model : model;
  spend::Meter meter = is_local ? local_meter(*state) : remote_meter(*state, remote->selection);
  co_return event_stream_answer(state, std::move(upstream), std::move(tap_model), is_local,
                                plan.client.profile, std::move(meter), trace);
}

}  // namespace tollgard::server::chat
