#pragma once
// Relays an upstream event stream to the client chunk by chunk, unchanged and in order, while
// counting the bytes, recording the token usage that "data:" events report, and logging how
// the stream ended. Dropping the tap (the client went away) drops the upstream body, which
// abandons the transfer; nothing is logged or counted then, but the request's trace (when
// given) learns that its client left.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/http_client.hpp"
#include "net/http_message.hpp"
#include "server/chat/chunk_source.hpp"
#include "server/chat/sse_line_scanner.hpp"
#include "server/chat/usage.hpp"
#include "server/metrics/request_trace.hpp"
#include "server/spend/ledger.hpp"
#include "server/stats/shared_stats.hpp"

namespace tollgard::server::chat {

class SseTapStream final : public net::BodyStream {
 public:
  // `meter` counts the usage in spend accounting too, when it has a ledger.
  SseTapStream(net::ResponseBody inner, std::shared_ptr<stats::SharedStats> stats,
               std::string model, bool is_local, std::optional<std::string> profile,
               spend::Meter meter = {}, metrics::TracePtr trace = nullptr);
  SseTapStream(std::unique_ptr<ChunkSource> inner, std::shared_ptr<stats::SharedStats> stats,
               std::string model, bool is_local, std::optional<std::string> profile,
               spend::Meter meter = {}, metrics::TracePtr trace = nullptr);

  net::awaitable<Chunk> next() override;
  bool ready() override { return inner_->ready(); }

  // Examines one complete line; records usage when it is a qualifying "data:" event.
  void examine_line(std::string_view line);

 private:
  double elapsed_seconds() const;

  std::unique_ptr<ChunkSource> inner_;
  std::shared_ptr<stats::SharedStats> stats_;
  std::string model_;
  bool is_local_;
  std::optional<std::string> profile_;
  spend::Meter meter_;
  std::chrono::steady_clock::time_point started_at_;
  std::uint64_t bytes_forwarded_ = 0;
  SseLineScanner scanner_;
  metrics::TracePtr trace_;
};

}  // namespace tollgard::server::chat
