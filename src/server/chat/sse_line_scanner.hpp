#pragma once
// Splits a byte stream into event-stream lines across arbitrary chunk boundaries. A line ends
// at a line feed; one carriage return before it is not part of the line. Bytes after the last
// line feed wait for the rest of their line, up to kMaxCarry bytes: a longer partial line is
// given up, and what follows it up to the next line feed is seen as a line of its own.
#include <cstddef>
#include <string>
#include <string_view>

namespace tollgard::server::chat {

class SseLineScanner {
 public:
  static constexpr std::size_t kMaxCarry = 65536;

  // Calls on_line(std::string_view) for every line completed by `chunk`, in order.
  template <class OnLine>
  void feed(std::string_view chunk, OnLine&& on_line) {
    std::size_t start = 0;
    while (true) {
      const std::size_t lf = chunk.find('\n', start);
      if (lf == std::string_view::npos) break;
      std::string_view piece = chunk.substr(start, lf - start);
      if (start == 0 && !carry_.empty()) {
        // The line began in an earlier chunk: only this case copies.
        carry_.append(piece);
        on_line(strip_cr(carry_));
        carry_.clear();
      } else {
        on_line(strip_cr(piece));
      }
      start = lf + 1;
    }
    const std::string_view rest = chunk.substr(start);
    if (carry_.size() + rest.size() > kMaxCarry) {
      carry_.clear();
    } else {
      carry_.append(rest);
    }
  }

  std::size_t carried() const { return carry_.size(); }

 private:
  static std::string_view strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  std::string carry_;
};

}  // namespace tollgard::server::chat
