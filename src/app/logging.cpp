#include "app/logging.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <memory>
#include <utility>

#include "app/line_formatter.hpp"
#include "app/log_file_writer.hpp"
#include "app/log_filter.hpp"
#include "app/utc_daily_file_sink.hpp"
#include "util/log_backend.hpp"

namespace tollgard::app {

namespace {

class Logger final : public log::Backend {
 public:
  Logger(LogFilter filter, bool ansi, std::unique_ptr<LogFileWriter> file)
      : filter_(std::move(filter)), file_(std::move(file)) {
    console_.set_formatter(
        std::make_unique<LineFormatter>(LineStyle{.thread_id = true, .ansi = ansi}));
  }

  bool enabled(std::string_view target, log::Level level) const override {
    return filter_.enabled(target, level);
  }

  void write(std::string_view target, log::Level level, std::string_view message) override {
    const spdlog::details::log_msg msg(spdlog::source_loc{}, target, to_spdlog_level(level),
                                       message);
    // File first: a line seen on the console is then always among those a termination
    // signal flushes to the file.
    if (file_) file_->push(msg);
    console_.log(msg);
  }

  bool flush(std::chrono::milliseconds limit) override {
    console_.flush();
    return !file_ || file_->flush(limit);
  }

 private:
  const LogFilter filter_;
  spdlog::sinks::stdout_sink_mt console_;  // writes and flushes each line under its own lock
  std::unique_ptr<LogFileWriter> file_;
};

}  // namespace

bool colours_enabled(const char* no_color) { return no_color == nullptr || *no_color == '\0'; }

Result<Ok, std::string> check_log_file(const std::string& file) {
  UtcDailyFileSink sink(file, LineStyle{});
  if (auto opened = sink.open_day(std::chrono::system_clock::now()); !opened) {
    return unexpected("failed to set up the log file: " + opened.error());
  }
  return Ok{};
}

Result<Ok, std::string> install_logging(const LoggingOptions& options) {
  std::unique_ptr<LogFileWriter> file;
  if (options.file) {
    auto sink = std::make_unique<UtcDailyFileSink>(
        *options.file, LineStyle{.thread_id = false, .ansi = options.ansi});
    if (auto opened = sink->open_day(std::chrono::system_clock::now()); !opened) {
      return unexpected("failed to set up the log file: " + opened.error());
    }
    file = std::make_unique<LogFileWriter>(std::move(sink));
  }
  log::install(std::make_shared<Logger>(LogFilter::parse_or_info(options.filter), options.ansi,
                                        std::move(file)));
  return Ok{};
}

}  // namespace tollgard::app
