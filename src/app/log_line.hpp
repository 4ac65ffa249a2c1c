#pragma once
// The one line format of console and file output:
//   2026-12-16T22:31:05.123456Z  INFO ThreadId(4711) tollgard::server: message
// UTC timestamp with microseconds, level right-aligned to five characters, the emitting
// thread (console only), the target followed by ':', the message. With ANSI colours the
// level is coloured and the rest dimmed; the message is never coloured.
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <string_view>

#include "util/log.hpp"

namespace tollgard::app {

// The buffer type spdlog formats into, so a line is written without a copy.
using LineBuffer = fmt::basic_memory_buffer<char, 250>;

struct LogLine {
  std::chrono::system_clock::time_point time;
  log::Level level = log::Level::info;
  std::size_t thread_id = 0;
  std::string_view target;
  std::string_view message;
};

struct LineStyle {
  bool thread_id = true;
  bool ansi = false;
};

// Appends the line and its terminating '\n'. Control characters in the message (line
// breaks, escape sequences) are written escaped ("\n", "\x1b"), so text that reaches a log
// record from a client can neither forge further lines nor drive the terminal.
void format_log_line(const LogLine& line, LineStyle style, LineBuffer& out);

// "2026-12-16T22:31:05.123456Z": RFC 3339 in UTC with microseconds, always 27 characters.
void append_utc_timestamp(std::chrono::system_clock::time_point time, LineBuffer& out);

}  // namespace tollgard::app
