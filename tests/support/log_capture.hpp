#pragma once
// Collects the log records at INFO and above (what the default filter passes) emitted in this
// process while it lives (tests run one per process).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace tollgard::test {

struct LogRecord {
  std::string target;
  log::Level level;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    log::set_observer([this](std::string_view target, log::Level level, std::string_view message) {
      // The test process enables every level for its transcript (support/transcript.hpp).
      if (level < log::Level::info) return;
      {
        std::lock_guard lock(mutex_);
        records_.push_back({std::string(target), level, std::string(message)});
      }
      written_.notify_all();
    });
  }
  ~LogCapture() { log::set_observer({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

  // The first record whose message starts with `prefix`.
  std::optional<LogRecord> first_record(std::string_view prefix) const {
    for (auto& r : records()) {
      if (r.message.rfind(prefix, 0) == 0) return r;
    }
    return std::nullopt;
  }

  // Waits until a record that `matches` has been written, or `limit` passes, and returns the
  // first such record; for lines written by tasks that outlive the exchange the test made.
  // `matches` runs under the capture's lock, so it must not call the capture.
  std::optional<LogRecord> wait_for(const std::function<bool(const LogRecord&)>& matches,
                                    std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    std::optional<LogRecord> found;
    written_.wait_for(lock, limit, [&] {
      for (const auto& r : records_) {
        if (matches(r)) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The same for the first record whose message starts with `prefix`.
  std::optional<LogRecord> wait_for_record(std::string_view prefix,
                                           std::chrono::milliseconds limit) const {
    return wait_for([prefix](const LogRecord& r) { return r.message.rfind(prefix, 0) == 0; },
                    limit);
  }

  // Whether any message contains `fragment`.
  bool contains(std::string_view fragment) const {
    for (auto& r : records()) {
      if (r.message.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  // Records of one target, in the order they were written.
  std::vector<LogRecord> records_of(std::string_view target) const {
    std::vector<LogRecord> out;
    for (auto& r : records()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable written_;
  std::vector<LogRecord> records_;
};

}  // namespace tollgard::test
