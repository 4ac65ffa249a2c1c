#pragma once
// The time spend accounting reads: wall-clock time, because limits run over UTC calendar days
// and instances sharing a store must agree on the second. Injectable, so that tests move it
// across minute and day edges without waiting.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tollgard::server::spend {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The system's real-time clock.
Clock system_clock();

inline constexpr std::int64_t kSecondsPerDay = 86400;

// A point in time as accounting counts it: the whole second (Unix time, rounded down) and the
// UTC day it lies in (days since 1970-01-01).
struct Moment {
  std::int64_t second = 0;
  std::int64_t day = 0;

  static Moment of(std::chrono::system_clock::time_point at);
  // Whole seconds until the next UTC day begins, at least 1: the start of this second counts
  // as the current moment, so a client told to wait this long arrives on the next day.
  std::int64_t seconds_to_next_day() const { return (day + 1) * kSecondsPerDay - second; }

  bool operator==(const Moment&) const = default;
};

// "2026-12-17".
std::string day_text(std::int64_t day);

}  // namespace tollgard::server::spend
