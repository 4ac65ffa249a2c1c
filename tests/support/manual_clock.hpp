#pragma once
// A wall clock the test sets, for spend limits across minute and day edges without waiting.
// Copies share one time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "server/spend/spend_clock.hpp"

namespace tollgard::test {

class ManualClock {
 public:
  // Starts at `unix_ms` milliseconds since 1970-01-01 UTC.
  explicit ManualClock(std::int64_t unix_ms)
      : ms_(std::make_shared<std::atomic<std::int64_t>>(unix_ms)) {}

  server::spend::Clock clock() const {
    return [ms = ms_] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms->load()));
    };
  }
  void set_ms(std::int64_t unix_ms) { ms_->store(unix_ms); }
  void advance_ms(std::int64_t ms) { ms_->fetch_add(ms); }
  std::int64_t ms() const { return ms_->load(); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> ms_;
};

}  // namespace tollgard::test
