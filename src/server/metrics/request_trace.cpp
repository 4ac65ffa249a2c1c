/*
 * Collects the facts of one chat request as timestamps and flags, and turns them into a single
 * RequestRecord when the trace is destroyed. The flows report each attempt with upstream_sent
 * first, since that call clears what the attempt before it left behind, and then its answer,
 * failure or end. Nothing is judged while the request runs: finish() weighs the flags against each
 * other to pick the outcome and derives the durations from the timestamps. The destructor then
 * hands the record to the worker's shard, so the lifetime of the shared pointers decides when a
 * request is counted.
 */
#include "server/metrics/request_trace.hpp"

#include <algorithm>
#include <charconv>

#include "server/metrics/shard.hpp"

namespace tollgard::server::metrics {
namespace {

double seconds_between(RequestTrace::Clock::time_point from, RequestTrace::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A timeout is tested first, so an error that is both a timeout and a connect failure counts as a
// timeout.
Outcome failure_outcome(const net::HttpError& failure) {
  if (failure.is_timeout()) return Outcome::timeout;
  if (failure.is_connect()) return Outcome::connect_failure;
  return Outcome::failed;
}

// Rate-limit kinds kept per answer; an upstream cannot make a model's gauges grow without end.
constexpr std::size_t kRateLimitKinds = 8;
// Longer kinds are skipped, not shortened: two long names cut to the same text would share one
// reading.
constexpr std::size_t kRateLimitKindBytes = 32;

// Accepts the text only when the number uses all of it: "59" gives 59, while "1m30s" stops at the
// "m" and gives nothing. Empty and out-of-range text give nothing as well.
std::optional<double> parse_number(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// x-ratelimit-remaining-KIND and x-ratelimit-limit-KIND with numeric values (header names are
// lower-cased by the client).
void read_rate_limits(const net::Headers& headers, std::vector<RateLimitReading>& out) {
  constexpr std::string_view kRemaining = "x-ratelimit-remaining-";
  constexpr std::string_view kLimit = "x-ratelimit-limit-";
  for (const auto& header : headers) {
    const std::string_view name = header.name;
    const bool remaining = name.substr(0, kRemaining.size()) == kRemaining;
    const bool limit = !remaining && name.substr(0, kLimit.size()) == kLimit;
    if (!remaining && !limit) continue;
    const std::string_view kind = name.substr(remaining ? kRemaining.size() : kLimit.size());
    const auto value = parse_number(header.value);
    if (kind.empty() || kind.size() > kRateLimitKindBytes || !value) continue;
    // The remaining and limit headers of one kind meet in the same reading, in whichever order
    // they come. Once eight kinds are held a new one is skipped, but those already held still take
    // new values.
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const RateLimitReading& reading) { return reading.kind == kind; });
    if (it == out.end()) {
      if (out.size() >= kRateLimitKinds) continue;
      it = out.insert(out.end(), RateLimitReading{std::string(kind), {}, {}});
    }
    (remaining ? it->remaining : it->limit) = value;
  }
}

// Holds the trace alive until the answer is written or dropped. If the watcher is destroyed
// without written() having run, the trace ends undelivered and counts as client_gone.
class DeliveryWatcher final : public net::AnswerWatcher {
 public:
  explicit DeliveryWatcher(TracePtr trace) : trace_(std::move(trace)) {}
  void written() override { trace_->delivered(); }

 private:
  TracePtr trace_;
};

}  // namespace

RequestTrace::RequestTrace(Shard& shard, Clock::time_point received_at, std::string profile)
    : shard_(shard), received_at_(received_at) {
  record_.profile = std::move(profile);
}

RequestTrace::~RequestTrace() {
  // A request that never reached upstream_sent leaves no record. finish() moves record_ out, so it
  // must run only once, and here nothing can use the trace afterwards.
  if (routed_) shard_.record(finish());
}

void RequestTrace::classified(types::Intent intent, float confidence) {
  record_.decision.intent = intent;
  record_.decision.confidence = confidence;
}

void RequestTrace::upstream_sent(Route route, std::string_view model) {
  routed_ = true;
  record_.route = route;
  record_.model = model;
  const auto now = Clock::now();
  // The first send time survives later attempts, while the other marks start afresh. With attempts
  // sent at 20 ms and 320 ms, the gateway's own time stops at 20 ms and the upstream durations
  // count from 320 ms.
  if (!first_sent_) first_sent_ = now;
  sent_ = now;
  head_at_.reset();
  done_at_.reset();
  failure_.reset();
}

void RequestTrace::upstream_answered(unsigned status, const net::Headers& headers,
                                     Clock::time_point head_at) {
  upstream_status_ = status;
  head_at_ = head_at;
  read_rate_limits(headers, record_.rate_limits);
}

void RequestTrace::upstream_failed(const net::HttpError& failure) {
  failure_ = failure_outcome(failure);
}

void RequestTrace::upstream_done() { done_at_ = Clock::now(); }

void RequestTrace::usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens) {
  // Adds rather than assigns, so several reports within one request sum up.
  record_.prompt_tokens += prompt_tokens;
  record_.completion_tokens += completion_tokens;
}

void RequestTrace::fell_back(FallbackKind kind) { record_.fallback = kind; }

void RequestTrace::refused() { refused_ = true; }

void RequestTrace::stream_cut(const net::HttpError& failure) {
  record_.stream_cut = true;
  // finish() reads failure_ unconditionally for a cut stream, so it is set together with the flag,
  // and no upstream_sent may follow, as that would clear it.
  failure_ = failure_outcome(failure);
  done_at_ = Clock::now();
}

void RequestTrace::answering(unsigned status, bool stream) {
  record_.decision.status = status;
  streamed_ = stream;
}

void RequestTrace::delivered() {
  delivered_ = true;
  delivered_at_ = Clock::now();
}

RequestRecord RequestTrace::finish() {
  const auto end = delivered_at_ ? *delivered_at_ : Clock::now();
  // The order is the rule: a cut stream keeps its failure even if the client has left, a refusal
  // outranks whatever the attempt brought, and a failure counts only once its answer was
  // delivered. The upstream's status decides when nothing else applies.
  if (record_.stream_cut) {
    record_.outcome = *failure_;
  } else if (refused_) {
    record_.outcome = Outcome::refused;
  } else if (!delivered_) {
    record_.outcome = Outcome::client_gone;
  } else if (failure_) {
    record_.outcome = *failure_;
  } else {
    record_.outcome = outcome_of_status(upstream_status_);
  }
  if (sent_ && head_at_) record_.first_byte_seconds = seconds_between(*sent_, *head_at_);
  if (sent_ && done_at_) record_.upstream_seconds = seconds_between(*sent_, *done_at_);
  // The gateway's own time, once per request whose upstream answer was relayed: before the
  // first attempt was sent, and for a whole answer the time from its last upstream byte to
  // its last byte written.
  if (first_sent_ && head_at_ && delivered_ && !failure_ && !refused_) {
    // Received at 0 ms, first sent at 5, last upstream byte at 905 and delivered at 908 gives 5 +
    // 3 = 8 ms. A stream counts just the first 5, because its relaying overlaps the upstream's
    // sending.
    double added = seconds_between(received_at_, *first_sent_);
    if (!streamed_ && done_at_) added += seconds_between(*done_at_, *delivered_at_);
    record_.added_seconds = added;
  }
  Decision& decision = record_.decision;
  // The wall-clock time of the first byte, for the dashboard's list.
  decision.time =
      std::chrono::system_clock::now() -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(end - received_at_);
  decision.model = record_.model;
  decision.route = record_.route;
  decision.outcome = record_.outcome;
  decision.seconds = seconds_between(received_at_, end);
  // A cut stream keeps its status, as the client had already been sent it when the upstream
  // failed.
  if (!delivered_ && !record_.stream_cut) decision.status = 0;
  return std::move(record_);
}

std::unique_ptr<net::AnswerWatcher> delivery_watcher(TracePtr trace) {
  return std::make_unique<DeliveryWatcher>(std::move(trace));
}

}  // namespace tollgard::server::metrics
