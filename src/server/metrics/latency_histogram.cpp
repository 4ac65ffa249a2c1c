#include "server/metrics/latency_histogram.hpp"

#include <algorithm>

namespace tollgard::server::metrics {

void LatencyHistogram::observe(double seconds) {
  if (!(seconds > 0)) seconds = 0;  // also a NaN
  // The first bound the duration does not exceed; past the last one, the +Inf bucket.
  const auto bound = std::lower_bound(kUpperBounds.begin(), kUpperBounds.end(), seconds);
  buckets_[static_cast<std::size_t>(bound - kUpperBounds.begin())] += 1;
  count_ += 1;
  sum_ += seconds;
}

void LatencyHistogram::add(const LatencyHistogram& other) {
  for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  sum_ += other.sum_;
}

std::uint64_t LatencyHistogram::cumulative(std::size_t i) const {
  std::uint64_t total = 0;
  for (std::size_t k = 0; k <= i && k < buckets_.size(); ++k) total += buckets_[k];
  return total;
}

}  // namespace tollgard::server::metrics
