/*
 * Renders one record as a line of text, appending piece by piece to the caller's buffer.
 * format_log_line fixes the order: timestamp, level, optional thread id, target, then the escaped
 * message. Colour codes are added only when the style asks for them, and each coloured stretch is
 * closed by a reset before the next begins.
 */
#include "app/log_line.hpp"

namespace tollgard::app {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";

void append(LineBuffer& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

// Zero-pads by filling from the right: 7 at width 2 gives "07". The value must not be negative,
// the width must not exceed the buffer's 20, and digits beyond the width are lost.
void append_digits(LineBuffer& out, long long value, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, buf + width);
}

std::string_view level_text(log::Level level) {
  switch (level) {
    case log::Level::trace: return "TRACE";
    case log::Level::debug: return "DEBUG";
    case log::Level::info: return " INFO";
    case log::Level::warn: return " WARN";
    case log::Level::error: return "ERROR";
  }
  return "ERROR";
}

std::string_view level_colour(log::Level level) {
  switch (level) {
    case log::Level::trace: return "\x1b[35m";
    case log::Level::debug: return "\x1b[34m";
    case log::Level::info: return "\x1b[32m";
    case log::Level::warn: return "\x1b[33m";
    case log::Level::error: return "\x1b[31m";
  }
  return "\x1b[31m";
}

void append_escaped_message(LineBuffer& out, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Start of the stretch not yet copied; ordinary characters are appended in whole runs, not one
  // at a time.
  std::size_t run = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and fall below 0x20; UTF-8 text
    // passes unchanged.
    const auto c = static_cast<unsigned char>(message[i]);
    if ((c >= 0x20 && c != 0x7f) || c == '\t') continue;
    append(out, message.substr(run, i - run));
    run = i + 1;
    if (c == '\n') {
      append(out, "\\n");
    } else if (c == '\r') {
      append(out, "\\r");
    } else {
      // One hex digit per half byte: 0x1b splits into 1 and 11, written as \x1b.
      const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
      out.append(esc, esc + 4);
    }
  }
  append(out, message.substr(run));
}

}  // namespace

void append_utc_timestamp(std::chrono::system_clock::time_point time, LineBuffer& out) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, which keeps the time of day non-negative: one
  // microsecond before the epoch becomes 23:59:59.999999 on the previous day.
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  append_digits(out, static_cast<int>(date.year()), 4);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out.push_back('T');
  append_digits(out, clock.hours().count(), 2);
  out.push_back(':');
  append_digits(out, clock.minutes().count(), 2);
  out.push_back(':');
  append_digits(out, clock.seconds().count(), 2);
  out.push_back('.');
  // The clock counts in microseconds, so the fraction fits six digits: 1234 becomes "001234".
  append_digits(out, clock.subseconds().count(), 6);
  out.push_back('Z');
}

void format_log_line(const LogLine& line, LineStyle style, LineBuffer& out) {
  if (style.ansi) append(out, kDim);
  append_utc_timestamp(line.time, out);
  if (style.ansi) append(out, kReset);
  out.push_back(' ');

  if (style.ansi) append(out, level_colour(line.level));
  append(out, level_text(line.level));
  if (style.ansi) append(out, kReset);
  out.push_back(' ');

  if (style.ansi) append(out, kDim);
  if (style.thread_id) fmt::format_to(fmt::appender(out), "ThreadId({}) ", line.thread_id);
  append(out, line.target);
  out.push_back(':');
  if (style.ansi) append(out, kReset);
  out.push_back(' ');

  append_escaped_message(out, line.message);
  out.push_back('\n');
}

}  // namespace tollgard::app
