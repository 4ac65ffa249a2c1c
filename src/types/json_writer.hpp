#pragma once
// A compact JSON writer: no spaces, no line breaks, strings escaped the JSON way
// (quote, backslash and control characters; everything else as UTF-8), floats in
// their shortest round-trip form. Callers write keys in the order they want them;
// documents the gateway composes itself sort their keys by bytes before writing.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tollgard::types {

namespace detail {
// "\u0000" to "\u001f", without terminators.
struct ControlEscapes {
  char text[0x20][6];
  constexpr ControlEscapes() : text{} {
    constexpr char kHex[] = "0123456789abcdef";
    for (int c = 0; c < 0x20; ++c) {
      const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      for (int i = 0; i < 6; ++i) text[c][i] = escape[i];
    }
  }
};
inline constexpr ControlEscapes kControlEscapes{};
}  // namespace detail

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object() {
    value_prefix();
    out_.push_back('{');
    first_ = true;
  }
  void end_object() {
    out_.push_back('}');
    first_ = false;
  }
  void begin_array() {
    value_prefix();
    out_.push_back('[');
    first_ = true;
  }
  void end_array() {
    out_.push_back(']');
    first_ = false;
  }

  void key(std::string_view k) {
    if (!first_) out_.push_back(',');
    append_string(out_, k);
    out_.push_back(':');
    after_key_ = true;
  }

  void string(std::string_view s) {
    value_prefix();
    append_string(out_, s);
  }
  void boolean(bool b) {
    value_prefix();
    out_.append(b ? "true" : "false");
  }
  void null() {
    value_prefix();
    out_.append("null");
  }
  void uint(std::uint64_t n) {
    value_prefix();
    append_number(n);
  }
  void sint(std::int64_t n) {
    value_prefix();
    append_number(n);
  }
  // Non-finite values have no JSON form and are written as null.
  void number(float f) {
    value_prefix();
    append_float(f);
  }
  void number(double d) {
    value_prefix();
    append_float(d);
  }
  // Text that is already valid compact JSON (a value kept from a decoded document).
  void raw(std::string_view json) {
    value_prefix();
    out_.append(json);
  }
  // A string given by the bytes append_string would write between its quotes for it.
  void escaped_string(std::string_view escaped) {
    value_prefix();
    out_.push_back('"');
    out_.append(escaped);
    out_.push_back('"');
  }

  static void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    const char* run = s.data();  // start of the bytes not yet copied
    const char* p = run;
    const char* const end = s.data() + s.size();
    for (;;) {
      p = skip_plain(p, end);
      if (p == end) break;
      out.append(run, p);
      append_escape(out, static_cast<unsigned char>(*p));
      run = ++p;
    }
    out.append(run, end);
    out.push_back('"');
  }

  static constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

  // What append_string writes for a byte that needs_escape(): the short escapes JSON has,
  // `\u00xx` with lower-case hex for the other control characters.
  static constexpr std::string_view escape_of(unsigned char c) {
    switch (c) {
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
      case '\n':
        return "\\n";
      case '\r':
        return "\\r";
      case '\t':
        return "\\t";
      case '\b':
        return "\\b";
      case '\f':
        return "\\f";
      default:
        return {detail::kControlEscapes.text[c & 0x1F], 6};
    }
  }

  // First byte at or after `p` that needs an escape, or `end`. Text is mostly plain, so it
  // is scanned eight bytes at a time: a word is flagged when one of its bytes is below 0x20,
  // a quote or a backslash (the classic "has zero byte" test). The lowest flagged byte is
  // always a true hit, because a false flag can only sit above one.
  static const char* skip_plain(const char* p, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t kOnes = 0x0101010101010101ull;
      constexpr std::uint64_t kHigh = 0x8080808080808080ull;
      while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t quote = w ^ (kOnes * '"');
        const std::uint64_t backslash = w ^ (kOnes * '\\');
        const std::uint64_t flagged = ((w - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes)) &
                                      ~(w & quote & backslash) & kHigh;
        if (flagged) return p + std::countr_zero(flagged) / 8;
        p += 8;
      }
    }
    while (p != end && !needs_escape(static_cast<unsigned char>(*p))) ++p;
    return p;
  }

 private:
  static void append_escape(std::string& out, unsigned char c) { out.append(escape_of(c)); }

  void value_prefix() {
    if (after_key_) {
      after_key_ = false;
    } else if (!first_) {
      out_.push_back(',');
    }
    first_ = false;
  }

  template <class N>
  void append_number(N n) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, end);
  }

  template <class F>
  void append_float(F f) {
    if (!std::isfinite(f)) {
      out_.append("null");
      return;
    }
    char buf[40];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    out_.append(buf, end);
  }

  std::string& out_;
  bool first_ = true;
  bool after_key_ = false;
};

}  // namespace tollgard::types
