#pragma once
// The gateway's Prometheus metrics and the dashboard's live data. Recording is always on: each
// worker thread records into a shard of its own (shard.hpp), and a scrape adds the shards up
// (totals.hpp) and renders the sum.
//
// The exposition is written by our own small writer rather than prometheus-cpp: the library's
// counters are atomics on one cache line shared by every worker, so it would need shards of
// its own anyway, and its families are keyed by label maps built per increment; a shard here
// records a whole request with one uncontended lock and a few hash-map updates.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/metrics/exposition_writer.hpp"
#include "server/metrics/process_sample.hpp"
#include "server/metrics/shard.hpp"
#include "server/metrics/totals.hpp"

namespace tollgard::server::metrics {

class Metrics {
 public:
  // One shard per worker thread of the server that records here.
  explicit Metrics(std::size_t workers);

  // The shard of the worker `worker` (net::Request::worker).
  Shard& shard(std::size_t worker) { return *shards_[worker % shards_.size()]; }
  void record_refusal(std::size_t worker, Refusal reason, unsigned status) {
    shard(worker).record_refusal(reason, status);
  }

  // Every shard copied one after the other and added up.
  Totals totals() const;
  std::optional<double> start_time() const { return start_time_; }

 private:
  std::atomic<std::uint64_t> sequence_{0};
  std::vector<std::unique_ptr<Shard>> shards_;
  std::optional<double> start_time_;
};

// The exposition text of one scrape.
std::string render_exposition(const Totals& totals, const ProcessSample& process,
                              std::optional<double> start_time, std::string_view version);

// The dashboard's JSON document: totals by route, fallbacks, cut streams, rate-limit headroom,
// the gateway's added time as histogram buckets, and the recent routing decisions.
std::string render_dashboard_data(const Totals& totals, std::chrono::system_clock::time_point now);

}  // namespace tollgard::server::metrics
