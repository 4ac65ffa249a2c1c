#include "app/logging.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/line_formatter.hpp"
#include "app/log_file_writer.hpp"
#include "app/log_filter.hpp"
#include "app/utc_daily_file_sink.hpp"
#include "util/log_backend.hpp"

namespace tollgard::app {

namespace {

class Logger final : public log::Backend, public LogFilterControl {
 public:
  Logger(std::string_view filter, bool ansi, std::unique_ptr<LogFileWriter> file)
      : file_(std::move(file)) {
    console_.set_formatter(
        std::make_unique<LineFormatter>(LineStyle{.thread_id = true, .ansi = ansi}));
    set_filter(filter);
  }

  bool enabled(std::string_view target, log::Level level) const override {
    return filter_.load(std::memory_order_acquire)->enabled(target, level);
  }

  void set_filter(std::string_view text) override {
    std::lock_guard lock(filters_mutex_);
    auto known = std::find_if(filters_.begin(), filters_.end(),
                              [&](const auto& entry) { return entry.first == text; });
    if (known == filters_.end()) {
      filters_.emplace_back(std::string(text),
                            std::make_unique<const LogFilter>(LogFilter::parse_or_info(text)));
      known = std::prev(filters_.end());
    }
    filter_.store(known->second.get(), std::memory_order_release);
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
  // Every filter set so far stays alive, since another thread may still be reading the one it
  // loaded before a switch; one per distinct text, so that reloads do not make the list grow.
  std::mutex filters_mutex_;
  std::vector<std::pair<std::string, std::unique_ptr<const LogFilter>>> filters_;
  std::atomic<const LogFilter*> filter_{nullptr};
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

Result<std::shared_ptr<LogFilterControl>, std::string> install_logging(
    const LoggingOptions& options) {
  std::unique_ptr<LogFileWriter> file;
  if (options.file) {
    auto sink = std::make_unique<UtcDailyFileSink>(
        *options.file, LineStyle{.thread_id = false, .ansi = options.ansi});
    if (auto opened = sink->open_day(std::chrono::system_clock::now()); !opened) {
      return unexpected("failed to set up the log file: " + opened.error());
    }
    file = std::make_unique<LogFileWriter>(std::move(sink));
  }
  auto logger = std::make_shared<Logger>(options.filter, options.ansi, std::move(file));
  log::install(logger);
  return std::shared_ptr<LogFilterControl>(std::move(logger));
}

}  // namespace tollgard::app
