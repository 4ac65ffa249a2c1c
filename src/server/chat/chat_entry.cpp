/*
 * Leads a chat request through its gates in a fixed order: the client's key, the secrets verdict
 * in the routing plan, then the spend limits. A refusal at a gate is recorded in the metrics and
 * answered at once. A request that passes them goes to the streaming or the whole-answer flow, and
 * its result, error or not, leaves through traced so that the trace learns the final status.
 */
#include "server/chat/chat_entry.hpp"

#include "server/auth.hpp"
#include "server/chat/non_stream.hpp"
#include "server/chat/routing_plan.hpp"
#include "server/chat/secrets_answers.hpp"
#include "server/chat/spend_accounting.hpp"
#include "server/chat/stream_flow.hpp"
#include "server/metrics/metrics.hpp"
#include "util/log.hpp"

namespace tollgard::server::chat {

bool bypass_requested(const net::Headers& headers) {
  const auto value = net::find_visible_header(headers, "x-tollgard-bypass");
  // The length test lets the loop read four characters without further checks: "True" passes,
  // "yes" and "truest" do not.
  if (!value || value->size() != 4) return false;
  constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*value)[i];
    // Lowers ASCII capitals only, whatever the locale: 'T' (84) becomes 't' (116).
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kTrue[i]) return false;
  }
  return true;
}

namespace {

// A plain function, not a coroutine: the chosen flow's own frame is the only one.
net::awaitable<FlowResult> run_plan(StatePtr state, RoutingPlan plan) {
  if (plan.delivery == Delivery::stream) {
    return stream_chat_completions(std::move(state), std::move(plan));
  }
  return route_non_stream(std::move(state), std::move(plan));
}

// The answer as the trace sees it: its status, and for a whole answer a watcher that tells
// the trace once it was written (a stream's tap tells it instead).
net::Response traced(net::Response answer, const TracePtr& trace) {
  trace->answering(answer.status, answer.is_stream());
  if (!answer.is_stream()) answer.watcher = metrics::delivery_watcher(trace);
  return answer;
}

// The reason of check_spend_limits' answer: 429 for a limit, 503 for the store.
metrics::Refusal spend_refusal(unsigned status) {
  // Any status but 429 counts as a store failure, so a new kind of refusal would need its own case
  // here.
  return status == 429 ? metrics::Refusal::limit_exceeded
                       : metrics::Refusal::spend_store_unavailable;
}

}  // namespace

net::awaitable<net::Response> chat_completions_handler(StatePtr state, net::Headers headers,
                                                       types::ChatCompletionRequest request,
                                                       Arrival arrival) {
  auto identity = authenticate(headers, state->config);
  if (!identity) {
    net::Response refusal = error::to_response(std::move(identity).error());
    state->metrics->record_refusal(arrival.worker, metrics::Refusal::unauthorized, refusal.status);
    co_return refusal;
  }
  ClientCredentials client = owned_credentials(*identity);
  // A default time point means that the caller gave no arrival time; the trace then starts from
  // now instead of the clock's epoch.
  if (arrival.received_at == std::chrono::steady_clock::time_point{}) {
    arrival.received_at = std::chrono::steady_clock::now();
  }
  auto trace = std::make_shared<metrics::RequestTrace>(state->metrics->shard(arrival.worker),
                                                       arrival.received_at,
                                                       client.profile.value_or(std::string()));
  // Counted after the key check: unauthorized requests are left out, those refused later for
  // secrets or spending are included.
  state->requests_processed->increment();
  const bool bypass = bypass_requested(headers);
  const bool streaming = request.stream.value_or(false);
  log::info(log::kServerTarget,
            "Chat completion request: model={}, messages={}, stream={}, bypass={}", request.model,
            request.messages.size(), streaming, bypass);

  // The request and the client move into the plan here, so whatever is read from the request
  // itself, such as the stream flag and the log line, has to come earlier.
  RoutingPlan plan = plan_route(state->config, state->boundary_guard.get(), std::move(request),
                                std::move(client), bypass);
  // Runs before the refusal below, so a refused request is reported as well.
  report_secrets(*state, plan);
  if (plan.secrets && plan.secrets->refused) {
    net::Response refusal = error::to_response(secrets_refused(*plan.secrets));
    state->metrics->record_refusal(arrival.worker, metrics::Refusal::secret_refused,
                                   refusal.status);
    co_return refusal;
  }
  // The limits see the plan as the guard left it: where the request goes first, nothing sent.
  if (state->spend) {
    // An empty result lets the request go on; otherwise it holds the finished answer.
    auto refused = co_await check_spend_limits(state, plan.client.profile, first_attempt(plan));
    if (refused) {
      state->metrics->record_refusal(arrival.worker, spend_refusal(refused->status),
                                     refused->status);
      co_return std::move(*refused);
    }
  }
  if (plan.classification) {
    trace->classified(plan.classification->intent, plan.classification->confidence);
  }
  // The plan gets a copy, because it is moved into the flow while traced still needs the trace
  // afterwards.
  plan.trace = trace;
  FlowResult result = co_await run_plan(state, std::move(plan));
  if (!result) co_return traced(error::to_response(std::move(result).error()), trace);
  co_return traced(std::move(result).value(), trace);
}

}  // namespace tollgard::server::chat
