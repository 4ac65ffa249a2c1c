#pragma once
// The process's logging set-up: the level filter, console lines on standard output and,
// when configured, a daily UTC log file written by one background thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tollgard::app {

struct LoggingOptions {
  // A filter expression (see log_filter.hpp); text that does not parse means "info".
  std::string filter = "info";
  // Base name of the daily log files ("<file>.<YYYY-MM-DD>"); absent: console only.
  std::optional<std::string> file;
  // ANSI colours on the console and in the file.
  bool ansi = true;
};

// Changes which records the installed logging shows, from any thread (a reload).
class LogFilterControl {
 public:
  virtual ~LogFilterControl() = default;
  // From now on records pass by `filter`, a filter expression (text that does not parse
  // means "info").
  virtual void set_filter(std::string_view filter) = 0;
};

// Installs the process-wide log outputs; every record that passes the filter goes to the
// console and, with a file, to the file as well. Gives the control of the filter. Error: the
// failed file set-up, e.g.
// "failed to set up the log file: Failed opening file … for writing: Is a directory".
Result<std::shared_ptr<LogFilterControl>, std::string> install_logging(
    const LoggingOptions& options);

// The check --check-config makes of the log file without installing anything: the file of
// today is opened (created when missing) and closed again. Error: the text install_logging
// would fail with.
Result<Ok, std::string> check_log_file(const std::string& file);

// Colours are used unless NO_COLOR holds a non-empty value (`no_color` is its value, null
// when unset).
bool colours_enabled(const char* no_color);

}  // namespace tollgard::app
