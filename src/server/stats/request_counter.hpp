#pragma once
// The number of chat completion requests that passed client authentication, whatever became
// of them. Behind its own reader-writer lock, apart from the statistics.
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace tollgard::server::stats {

class RequestCounter {
 public:
  void increment() {
    std::unique_lock lock(mutex_);
    ++value_;
  }

  std::uint64_t value() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::uint64_t value_ = 0;
};

}  // namespace tollgard::server::stats
