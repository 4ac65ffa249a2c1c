#pragma once
// A log file per UTC day: records go to "<base>.<YYYY-MM-DD>" in the working directory (or
// where base points), the date being the UTC day of each record's own timestamp, so the
// file changes exactly at UTC midnight. Files are appended to, never truncated. spdlog's
// daily sink uses local time, hence this one.
//
// Not thread-safe: one writer thread owns it.
#include <spdlog/details/file_helper.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <string>
#include <string_view>

#include "app/log_line.hpp"
#include "util/result.hpp"

namespace tollgard::app {

class UtcDailyFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  UtcDailyFileSink(std::string base_name, LineStyle style);

  // Opens the file of the UTC day of `time`. Error: the file name and the system's reason.
  Result<Ok, std::string> open_day(std::chrono::system_clock::time_point time);

  // "<base>.<YYYY-MM-DD>" for the UTC day of `time`.
  static std::string file_name(std::string_view base_name, std::chrono::system_clock::time_point time);

 protected:
  // A file that cannot be opened or written is reported once on standard error; its lines
  // are lost until the next day's file opens. The console keeps every line meanwhile.
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void report_failure(const std::string& what);

  std::string base_name_;
  spdlog::details::file_helper file_;
  std::chrono::sys_days day_{};
  bool open_ = false;
  bool failure_reported_ = false;
};

}  // namespace tollgard::app
