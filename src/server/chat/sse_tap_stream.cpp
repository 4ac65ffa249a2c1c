/*
 * Passes upstream chunks to the client while reading usage out of them on the side. Each call to
 * next() pulls one chunk, feeds it to the line scanner, which calls examine_line for every
 * completed line, and then returns the same bytes. Usage goes to the shared stats, the spend meter
 * and, when present, the trace. The end of the body and a failure are each logged and told to the
 * trace before the final status is returned.
 */
#include "server/chat/sse_tap_stream.hpp"

#include "error/error.hpp"
#include "util/log.hpp"

namespace tollgard::server::chat {
namespace {

// Adapts a plain response body to ChunkSource, so the tap has one code path for both of its
// constructors.
class UpstreamBody final : public ChunkSource {
 public:
  explicit UpstreamBody(net::ResponseBody body) : body_(std::move(body)) {}
  net::awaitable<Result<std::optional<std::string>, net::HttpError>> next() override {
    return body_.next();
  }
  bool ready() override { return body_.ready(); }

 private:
  net::ResponseBody body_;
};

}  // namespace

SseTapStream::SseTapStream(net::ResponseBody inner, std::shared_ptr<stats::SharedStats> stats,
                           std::string model, bool is_local, std::optional<std::string> profile,
                           spend::Meter meter, metrics::TracePtr trace)
    : SseTapStream(std::make_unique<UpstreamBody>(std::move(inner)), std::move(stats),
                   std::move(model), is_local, std::move(profile), std::move(meter),
                   std::move(trace)) {}

// The clock starts at construction, so the logged elapsed time covers the relay and not the wait
// for the upstream's answer.
SseTapStream::SseTapStream(std::unique_ptr<ChunkSource> inner,
                           std::shared_ptr<stats::SharedStats> stats, std::string model,
                           bool is_local, std::optional<std::string> profile, spend::Meter meter,
                           metrics::TracePtr trace)
    : inner_(std::move(inner)),
      stats_(std::move(stats)),
      model_(std::move(model)),
      is_local_(is_local),
      profile_(std::move(profile)),
      meter_(std::move(meter)),
      started_at_(std::chrono::steady_clock::now()),
      trace_(std::move(trace)) {}

double SseTapStream::elapsed_seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at_).count();
}

net::awaitable<net::BodyStream::Chunk> SseTapStream::next() {
  auto item = co_await inner_->next();
  if (!item) {
    const net::HttpError& failure = item.error();
    log::error(log::kServerTarget,
               "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} "
               "timeout={}): {}",
               model_, elapsed_seconds(), bytes_forwarded_, failure.is_connect(),
               failure.is_timeout(), error::error_chain(failure));
    // A lambda inside a coroutine, not a coroutine: clang-tidy 16 mistakes its parameter.
    stats_->record(
        [](stats::Stats& s) { s.record_stream_error(); });  // NOLINT(*-reference-coroutine-*)
    if (trace_) trace_->stream_cut(failure);
    // The answer's status was chosen before the relay began, so a late failure can only be
    // reported as a failed chunk.
    co_return Chunk{Status::failed, {}};
  }
  if (!item->has_value()) {
    log::info(log::kServerTarget, "Stream complete (model={} elapsed={:.1f}s bytes={})", model_,
              elapsed_seconds(), bytes_forwarded_);
    if (trace_) {
      trace_->upstream_done();
      trace_->delivered();
    }
    co_return Chunk{Status::end, {}};
  }
  std::string bytes = std::move(**item);
  bytes_forwarded_ += bytes.size();
  // Scanning comes before the move below, since the scanner reads views into these bytes. A line
  // split between chunks is examined when its line feed arrives; a last line without one is not
  // examined.
  scanner_.feed(bytes, [this](std::string_view line) { examine_line(line); });
  co_return Chunk{Status::chunk, std::move(bytes)};
}

void SseTapStream::examine_line(std::string_view line) {
  constexpr std::string_view kData = "data:";
  if (line.substr(0, kData.size()) != kData) return;
  std::string_view payload = line.substr(kData.size());
  // The space after the colon is optional, so "data:{}" and "data: {}" both give the payload "{}".
  if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
  if (payload == "[DONE]") return;
  // Only an event that names "prompt_tokens" can report usage. The name may also be spelled
  // with \u escapes, so an event with any such escape is parsed too. Most events are content
  // deltas, and this spares parsing them.
  if (payload.find("prompt_tokens") == std::string_view::npos &&
      payload.find("\\u") == std::string_view::npos) {
    return;
  }
  const auto usage = extract_usage(payload);
  // Both counts must be present; an event with only one of them records nothing.
  if (!usage || !usage->prompt_tokens || !usage->completion_tokens) return;
  const std::uint64_t input = *usage->prompt_tokens;
  const std::uint64_t output = *usage->completion_tokens;
  // Only a pair of zeros is skipped: 0 and 5 are still recorded.
  if (input == 0 && output == 0) return;
  std::optional<std::string_view> profile;
  if (profile_) profile = *profile_;
  stats_->record(
      [&](stats::Stats& s) { s.record_stream_usage(model_, profile, is_local_, input, output); });
  // The request count is 0 because event_stream_answer already metered this request as 1 with no
  // tokens; a 1 here would count it twice.
  meter_.record(profile, model_, 0, input, output);
  if (trace_) trace_->usage(input, output);
}

}  // namespace tollgard::server::chat
