/*
 * Carries out the routing plan of a request whose answer is read completely before it is relayed.
 * Bypass and remote calls share call_remote_whole, which tells them apart by the route it is
 * given. A local attempt ends with its own answer or error, with a substitute answer when secrets
 * must stay local, or, after another spend check, with a remote call. The trace travels along and
 * is told of the steps.
 */
#include "server/chat/non_stream.hpp"

#include "net/reason_phrase.hpp"
#include "server/chat/local_passthrough.hpp"
#include "server/chat/secrets_answers.hpp"
#include "server/chat/spend_accounting.hpp"
#include "server/chat/whole_exchange.hpp"
#include "server/json_response.hpp"
#include "util/log.hpp"

namespace tollgard::server::chat {
namespace {

// The relayed answer: upstream status, JSON content type, the rate-limit headers, and for the
// remote call the upstream's request id.
net::Response relayed_answer(WholeAnswer upstream, bool with_request_id) {
  // Only the body is moved out; the upstream's headers stay usable for the lines below.
  net::Response answer = json_response(upstream.status, std::move(upstream.body));
  add_rate_limit_headers(upstream.headers, answer.headers);
  if (with_request_id) {
    if (const auto id = net::find_header(upstream.headers, "x-request-id")) {
      answer.headers.push_back({"x-tollgard-request-id", std::string(*id)});
    }
  }
  return answer;
}

// The remote call of both the routed and the bypass path; only the routed one logs.
net::awaitable<FlowResult> call_remote_whole(StatePtr state, types::ChatCompletionRequest request,
                                             ClientCredentials client, WholeRoute route,
                                             TracePtr trace) {
  // This one flag decides the route told to the trace, whether log lines are written and whether
  // the upstream's request id is relayed.
  const bool routed = route == WholeRoute::remote;
  const std::string model = request.model;
  auto post = remote_post(state->config, model, request, client);
  // The meter comes from the same selection as the outbound request, so the accounting matches the
  // upstream that is called.
  const spend::Meter meter = remote_meter(*state, post.selection);
  auto outbound = std::move(post.outbound);
  const std::uint64_t body_bytes = estimated_body_bytes(request);
  const auto start = std::chrono::steady_clock::now();

  trace->upstream_sent(routed ? metrics::Route::remote : metrics::Route::bypass, model);
  auto answer = co_await exchange_whole(state, std::move(outbound));
  if (!answer) {
    const auto& failure = answer.error();
    trace->upstream_failed(failure.error);
    if (routed && failure.stage == ExchangeFailure::Stage::send) {
      log::error(log::kServerTarget,
                 "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} "
                 "timeout={}): {}",
                 model, seconds_since(start), body_bytes, failure.error.is_connect(),
                 failure.error.is_timeout(), error::error_chain(failure.error));
    }
    co_return exchange_error(failure,
                             "Failed to call upstream: ", "Failed to read upstream response: ");
  }
  // Answers of every status are recorded, and before the move below empties the answer.
  record_whole_answer(*state, route, model, client.profile_view(), meter, *answer, trace.get());
  if (routed) {
    log::info(log::kServerTarget, "Non-stream complete (model={} elapsed={:.1f}s status={})", model,
              seconds_since(start), net::status_text(answer->status));
  }
  co_return relayed_answer(std::move(answer).value(), routed);
}

}  // namespace

net::awaitable<FlowResult> route_non_stream(StatePtr state, RoutingPlan plan) {
  // Bypass is tested first, so such a plan gets neither a local attempt nor a fallback, whatever
  // its other fields say.
  if (plan.bypass) {
    co_return co_await upstream_passthrough(state, std::move(plan.request), std::move(plan.client),
                                            std::move(plan.trace));
  }
  if (plan.first == Target::remote) {
    co_return co_await non_stream_chat_completions(state, std::move(plan.request),
                                                   std::move(plan.client), std::move(plan.trace));
  }
  // The request, profile and trace are passed without moving them out of the plan, because the
  // fallback below may need them again.
  auto answer = co_await local_llm_passthrough(
      state, json_post(state->config.llm.endpoint, plan.request), plan.client.profile, plan.trace);
  // This block returns on every path, which keeps a plan with secrets away from the remote
  // fallback below; it must stay ahead of it. A failed exchange or a status from 400 up, such as
  // 503, is replaced by the substitute answer.
  if (plan.keeps_secrets_local()) {
    if (!answer)
      co_return secrets_local_unavailable(*state, *plan.secrets, answer.error().display());
    if (answer->status >= 400) {
      co_return secrets_local_unavailable(
          *state, *plan.secrets, fmt::format("status {}", net::status_text(answer->status)));
    }
    co_return answer;
  }
  // An answer of any status is final here, even a 500: only a failed exchange can lead to the
  // fallback.
  if (answer || plan.fallback == Fallback::none) co_return answer;
  log::warn(log::kServerTarget,
            "Fast routing (non-stream): local LLM unavailable ({}), falling back to remote",
            answer.error().display());
  // The check made on entry covered the first attempt, which was local; the remote call is a new
  // attempt and is checked as a fallback.
  auto refused = co_await check_spend_limits(state, plan.client.profile, spend::Attempt::fallback);
  if (refused) {
    plan.trace->refused();
    // The refusal is a finished answer, so it is returned as a value, not as an error.
    co_return std::move(*refused);
  }
  plan.trace->fell_back(metrics::FallbackKind::connect);
  // Built while the plan is still whole; the next statement moves its client and trace away.
  auto remote = remote_fallback_request(plan);
  co_return co_await non_stream_chat_completions(state, std::move(remote), std::move(plan.client),
                                                 std::move(plan.trace));
}

net::awaitable<FlowResult> non_stream_chat_completions(StatePtr state,
                                                       types::ChatCompletionRequest request,
                                                       ClientCredentials client, TracePtr trace) {
  // Returns the shared coroutine's awaitable directly, so no second coroutine frame is needed.
  return call_remote_whole(std::move(state), std::move(request), std::move(client),
                           WholeRoute::remote, std::move(trace));
}

net::awaitable<FlowResult> upstream_passthrough(StatePtr state,
                                                types::ChatCompletionRequest request,
                                                ClientCredentials client, TracePtr trace) {
  return call_remote_whole(std::move(state), std::move(request), std::move(client),
                           WholeRoute::bypass, std::move(trace));
}

}  // namespace tollgard::server::chat
