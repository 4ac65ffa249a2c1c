/*
 * Keeps counts in a ring of 60 one-second slots, each stamped with the second it counts. Passing
 * time clears nothing: `add` resets a slot when it is reused, and `total` skips stamps that have
 * left the window.
 */
#include "server/spend/rolling_window.hpp"

namespace tollgard::server::spend {

std::size_t RollingWindow::slot(std::int64_t second) {
  const std::int64_t r = second % kSeconds;
  // The remainder keeps the dividend's sign, so second -1 gives -1 and lands in slot 59.
  return static_cast<std::size_t>(r < 0 ? r + kSeconds : r);
}

void RollingWindow::add(std::int64_t second, std::uint64_t amount) {
  const std::size_t i = slot(second);
  if (seconds_[i] < second) {
    seconds_[i] = second;
    counts_[i] = 0;
  }
  counts_[i] += amount;
}

std::uint64_t RollingWindow::total(std::int64_t second) const {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    if (seconds_[i] > second - kSeconds) sum += counts_[i];
  }
  return sum;
}

std::int64_t RollingWindow::seconds_until_below(std::int64_t second, std::uint64_t limit) const {
  std::uint64_t sum = total(second);
  // After w seconds the window has lost the counts of the seconds before second - 59 + w;
  // they leave oldest first.
  for (std::int64_t wait = 0; wait < kSeconds; ++wait) {
    if (sum < limit) return wait;
    // For second 100 the first to leave is 41, gone when 101 begins.
    const std::int64_t leaving = second - kSeconds + 1 + wait;
    const std::size_t i = slot(leaving);
    if (seconds_[i] == leaving) sum -= counts_[i];
  }
  return kSeconds;
}

}  // namespace tollgard::server::spend
