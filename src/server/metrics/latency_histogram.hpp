#pragma once
// A histogram of durations with fixed buckets from 10 microseconds to 60 seconds, roughly
// 1-2.5-5 per decade: fine enough to tell the gateway's own microseconds apart, wide enough
// for a slow upstream. Counts are kept per bucket and made cumulative when rendered.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tollgard::server::metrics {

class LatencyHistogram {
 public:
  static constexpr std::size_t kBounds = 21;
  // Upper bounds in seconds, ascending; a last, unbounded bucket (+Inf) follows them.
  static constexpr std::array<double, kBounds> kUpperBounds = {
      0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
      0.05,    0.1,      0.25,    0.5,    1.0,     2.5,    5.0,   10.0,   30.0,  60.0};
  // The same bounds as the exposition writes them in `le`.
  static constexpr std::array<std::string_view, kBounds> kBoundTexts = {
      "0.00001", "0.000025", "0.00005", "0.0001", "0.00025", "0.0005", "0.001",
      "0.0025",  "0.005",    "0.01",    "0.025",  "0.05",    "0.1",    "0.25",
      "0.5",     "1",        "2.5",     "5",      "10",      "30",     "60"};

  // A negative duration (a clock that went back) counts as zero.
  void observe(double seconds);
  void add(const LatencyHistogram& other);

  // Observations at or below kUpperBounds[i]; cumulative(kBounds) is every observation.
  std::uint64_t cumulative(std::size_t i) const;
  std::uint64_t count() const { return count_; }
  double sum() const { return sum_; }

 private:
  std::array<std::uint64_t, kBounds + 1> buckets_{};  // not cumulative; the last is +Inf
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

}  // namespace tollgard::server::metrics
