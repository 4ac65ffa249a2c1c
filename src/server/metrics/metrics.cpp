/*
 * Sets up one recording shard per worker and sums copies of them on request.
 */
#include "server/metrics/metrics.hpp"

namespace tollgard::server::metrics {

Metrics::Metrics(std::size_t workers) : start_time_(process_start_time()) {
  // shard() takes the worker number modulo the shard count, which must not be zero.
  if (workers == 0) workers = 1;
  shards_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) shards_.push_back(std::make_unique<Shard>(sequence_));
}

Totals Metrics::totals() const {
  std::vector<ShardData> copies;
  copies.reserve(shards_.size());
  for (const auto& shard : shards_) copies.push_back(shard->copy());
  return add_up(copies);
}

}  // namespace tollgard::server::metrics
