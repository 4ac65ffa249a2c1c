/*
 * Each record is compared by UTC day with the file in use, and a different day closes that file
 * and opens another before the line is formatted and written. Errors from spdlog are caught here:
 * open_day returns them to its caller, while writing and flushing report them through a flag that
 * silences repeats until a file opens successfully.
 */
#include "app/utc_daily_file_sink.hpp"

#include <cstdio>

#include "app/line_formatter.hpp"

namespace tollgard::app {

UtcDailyFileSink::UtcDailyFileSink(std::string base_name, LineStyle style)
    : base_name_(std::move(base_name)) {
  formatter_ = std::make_unique<LineFormatter>(style);
}

std::string UtcDailyFileSink::file_name(std::string_view base_name,
                                        std::chrono::system_clock::time_point time) {
  LineBuffer stamp;
  append_utc_timestamp(time, stamp);
  // The timestamp begins with the date: "YYYY-MM-DD".
  return fmt::format("{}.{}", base_name, std::string_view(stamp.data(), 10));
}

Result<Ok, std::string> UtcDailyFileSink::open_day(std::chrono::system_clock::time_point time) {
  // Stored before the open is tried, so after a failure the remaining records of that day are
  // dropped without a new attempt for each one.
  day_ = std::chrono::floor<std::chrono::days>(time);
  const std::string name = file_name(base_name_, time);
  try {
    file_.open(name);
  } catch (const spdlog::spdlog_ex& e) {
    open_ = false;
    return unexpected(std::string(e.what()));
  }
  open_ = true;
  failure_reported_ = false;
  return Ok{};
}

void UtcDailyFileSink::report_failure(const std::string& what) {
  if (failure_reported_) return;
  failure_reported_ = true;
  std::fprintf(stderr, "tollgard: log file: %s\n", what.c_str());
}

void UtcDailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (std::chrono::floor<std::chrono::days>(msg.time) != day_) {
    file_.close();
    if (auto opened = open_day(msg.time); !opened) report_failure(opened.error());
  }
  if (!open_) return;
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  try {
    file_.write(line);
  } catch (const spdlog::spdlog_ex& e) {
    // open_ stays set after a failed write, so later lines are still tried.
    report_failure(e.what());
  }
}

void UtcDailyFileSink::flush_() {
  if (!open_) return;
  try {
    file_.flush();
  } catch (const spdlog::spdlog_ex& e) {
    report_failure(e.what());
  }
}

}  // namespace tollgard::app
