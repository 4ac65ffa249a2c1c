#pragma once
// Collects the log records at INFO and above (what the default filter passes) emitted in this
// process while it lives (tests run one per process).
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
      std::lock_guard lock(mutex_);
      records_.push_back({std::string(target), level, std::string(message)});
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
  std::vector<LogRecord> records_;
};

}  // namespace tollgard::test
