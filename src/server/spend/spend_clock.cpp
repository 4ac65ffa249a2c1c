/*
 * Turns wall-clock time into the second and UTC day that spend is counted under, and a day number
 * back into its calendar date.
 */
#include "server/spend/spend_clock.hpp"

#include <fmt/format.h>

namespace tollgard::server::spend {
namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  // Integer division truncates toward zero, which would put -1 ms in second 0; an inexact quotient
  // of mixed signs goes down by one, to -1.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

Clock system_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

Moment Moment::of(std::chrono::system_clock::time_point at) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const std::int64_t second = floor_div(ms, 1000);
  return {second, floor_div(second, kSecondsPerDay)};
}

std::string day_text(std::int64_t day) {
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day}}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

}  // namespace tollgard::server::spend
