/*
 * Bridges spdlog to the application's own line layout. Each record spdlog hands over is repacked
 * as a LogLine and rendered by format_log_line, and two switches translate levels between the two
 * enums.
 */
#include "app/line_formatter.hpp"

#include <spdlog/details/log_msg.h>

namespace tollgard::app {

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  // The two views borrow the record's text without copying it, so the line must not outlive this
  // call.
  const LogLine line{msg.time, from_spdlog_level(msg.level), msg.thread_id,
                     std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                     std::string_view(msg.payload.data(), msg.payload.size())};
  format_log_line(line, style_, dest);
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
  // The style is the only state, so a clone formats identically.
  return std::make_unique<LineFormatter>(style_);
}

spdlog::level::level_enum to_spdlog_level(log::Level level) {
  switch (level) {
    case log::Level::trace: return spdlog::level::trace;
    case log::Level::debug: return spdlog::level::debug;
    case log::Level::info: return spdlog::level::info;
    case log::Level::warn: return spdlog::level::warn;
    case log::Level::error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

log::Level from_spdlog_level(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return log::Level::trace;
    case spdlog::level::debug: return log::Level::debug;
    case spdlog::level::info: return log::Level::info;
    case spdlog::level::warn: return log::Level::warn;
    // critical and off have no counterpart here and become error too.
    default: return log::Level::error;
  }
}

}  // namespace tollgard::app
