#pragma once
// A count that server-side threads of a test raise and the test thread waits on, so that a
// test waits for the event itself instead of polling for it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace tollgard::test {

class WaitableCount {
 public:
  void add(std::size_t n = 1) {
    {
      std::lock_guard lock(mutex_);
      value_ += n;
    }
    changed_.notify_all();
  }

  std::size_t value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Whether `holds` became true of the count within `limit`. It is checked at once and after
  // every change, under the count's lock, so it must not call the count.
  bool wait_until(const std::function<bool(std::size_t)>& holds,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return holds(value_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t value_ = 0;
};

}  // namespace tollgard::test
