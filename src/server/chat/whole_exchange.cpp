/*
 * Sends one request, reads its answer to the end, and books the result. `exchange_whole` yields
 * either a `WholeAnswer` or a failure tagged with its stage; `exchange_error` turns the failure
 * into an error, while `record_whole_answer` feeds the answer to the trace, the spend meter and
 * the shared statistics.
 */
#include "server/chat/whole_exchange.hpp"

#include "server/chat/usage.hpp"

namespace tollgard::server::chat {

net::awaitable<Result<WholeAnswer, ExchangeFailure>> exchange_whole(StatePtr state,
                                                                    net::OutboundRequest request) {
  auto sent = co_await state->http_client->send(std::move(request));
  if (!sent) co_return unexpected(ExchangeFailure{ExchangeFailure::Stage::send, sent.error()});
  net::OutboundResponse upstream = std::move(sent).value();
  // Taken before the body is read, so that the time to the head excludes the body's transfer.
  const auto head_at = std::chrono::steady_clock::now();
  auto body = co_await upstream.body.read_all();
  if (!body) {
    // Lets a cancellation surface as such before the error is reported as a failed read.
    co_await net::throw_if_cancelled();
    co_return unexpected(ExchangeFailure{ExchangeFailure::Stage::read, body.error()});
  }
  co_return WholeAnswer{upstream.status, std::move(upstream.headers), std::move(body).value(),
                        head_at};
}

// The texts are joined without a separator, so `call_text` and `read_text` must bring their own,
// such as a trailing ": ".
error::Error exchange_error(const ExchangeFailure& failure, std::string_view call_text,
                            std::string_view read_text) {
  const bool read = failure.stage == ExchangeFailure::Stage::read;
  return error::Error::upstream(std::string(read ? read_text : call_text) + failure.error.message);
}

void record_whole_answer(const AppState& state, WholeRoute route, std::string_view model,
                         std::optional<std::string_view> profile, const spend::Meter& meter,
                         const WholeAnswer& answer, metrics::RequestTrace* trace) {
  if (trace) {
    // The answer's end: what follows is the gateway's own time.
    trace->upstream_done();
    trace->upstream_answered(answer.status, answer.headers, answer.head_at);
  }
  // Absent only when the body is not JSON. A JSON body without usage, such as {}, still gives a
  // present value whose counts become 0, so the local and remote routes below record it with zero
  // tokens.
  const auto usage = extract_usage(answer.body);
  const std::uint64_t prompt = usage ? usage->prompt_tokens.value_or(0) : 0;
  const std::uint64_t completion = usage ? usage->completion_tokens.value_or(0) : 0;
  if (trace) trace->usage(prompt, completion);
  meter.record(profile, model, 1, prompt, completion);
  state.stats->record([&](stats::Stats& s) {
    switch (route) {
      case WholeRoute::local:
        if (usage) s.record_llm(model, profile, prompt, completion);
        // Leaves the lambda, so a local answer never reaches the rate-limit recording after the
        // switch.
        return;
      case WholeRoute::remote:
        if (usage) s.record_remote(model, profile, prompt, completion);
        break;
      case WholeRoute::bypass:
        s.record_bypass(model, profile, prompt, completion);
        break;
    }
    s.record_rate_limits(model, answer.headers);
  });
}

}  // namespace tollgard::server::chat
