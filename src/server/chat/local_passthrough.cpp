/*
 * Sends a prepared request to the local server, reads the whole answer and reports the attempt to
 * the trace, the accounting and the log before relaying it. An answer with an error status takes
 * the same path as a good one; only a failed exchange returns an error.
 */
#include "server/chat/local_passthrough.hpp"

#include "server/chat/spend_accounting.hpp"
#include "server/chat/whole_exchange.hpp"
#include "server/json_response.hpp"
#include "util/log.hpp"

namespace tollgard::server::chat {

net::awaitable<FlowResult> local_llm_passthrough(StatePtr state, net::OutboundRequest outbound,
                                                 std::optional<std::string> profile,
                                                 TracePtr trace) {
  // A request for the local server names the local model: the client did, or fast routing.
  const std::string model = state->config.llm.model;
  const auto start = std::chrono::steady_clock::now();
  trace->upstream_sent(metrics::Route::local, model);
  auto answer = co_await exchange_whole(state, std::move(outbound));
  if (!answer) {
    // The trace hears of every failed exchange, but only one that failed while sending is logged
    // here; a failed read shows in the returned error.
    trace->upstream_failed(answer.error().error);
    if (const auto& failure = answer.error(); failure.stage == ExchangeFailure::Stage::send) {
      log::error(log::kServerTarget,
                 "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model,
                 seconds_since(start), failure.error.is_connect(), failure.error.is_timeout(),
                 error::error_chain(failure.error));
    }
    co_return exchange_error(answer.error(),
                             "Failed to call local LLM: ", "Failed to read local LLM response: ");
  }
  std::optional<std::string_view> profile_name;
  if (profile) profile_name = *profile;
  // Must run before the body is moved into the relayed answer below, as it is given the whole
  // answer.
  record_whole_answer(*state, WholeRoute::local, model, profile_name, local_meter(*state), *answer,
                      trace.get());
  log::info(log::kServerTarget, "Local LLM complete (model={} elapsed={:.1f}s)", model,
            seconds_since(start));
  net::Response relayed = json_response(answer->status, std::move(answer->body));
  // The relayed answer is built from status and body alone, so the retry-after headers have to be
  // added separately.
  add_retry_after_headers(answer->headers, relayed.headers);
  co_return relayed;
}

}  // namespace tollgard::server::chat
