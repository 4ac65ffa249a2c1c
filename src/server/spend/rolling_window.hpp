#pragma once
// The rolling minute of the limits, kept as one count per whole second of the last 60. A
// count added during second s is in the window of the seconds s to s + 59 and leaves it when
// second s + 60 begins: at most one second earlier than an exact 60-second window would let
// it go, never later. The Redis store keeps the same per-second counts under keys of their
// own and applies the same rule in its admission script.
#include <array>
#include <cstdint>
#include <limits>

namespace tollgard::server::spend {

class RollingWindow {
 public:
  static constexpr std::int64_t kSeconds = 60;

  // Counts `amount` in `second`. A second older than what its slot holds now (a clock read
  // just before another thread's) is counted with the newer one.
  void add(std::int64_t second, std::uint64_t amount);
  // What the window of `second` holds.
  std::uint64_t total(std::int64_t second) const;
  // Whole seconds from the start of `second` until the window holds less than `limit`; 0 when
  // it does already. At most kSeconds.
  std::int64_t seconds_until_below(std::int64_t second, std::uint64_t limit) const;

 private:
  static std::size_t slot(std::int64_t second);

  std::array<std::uint64_t, kSeconds> counts_{};
  // The second each slot counts; the lowest value marks a slot that never counted.
  std::array<std::int64_t, kSeconds> seconds_ = empty_slots();

  static constexpr std::array<std::int64_t, kSeconds> empty_slots() {
    std::array<std::int64_t, kSeconds> slots{};
    slots.fill(std::numeric_limits<std::int64_t>::min());
    return slots;
  }
};

}  // namespace tollgard::server::spend
