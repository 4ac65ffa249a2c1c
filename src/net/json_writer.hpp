#pragma once
// A compact JSON writer: no spaces, no line breaks, strings escaped the JSON way
// (quote, backslash and control characters; everything else as UTF-8), floats in
// their shortest round-trip form. Callers write keys in the order they want them;
// documents the gateway composes itself sort their keys by bytes before writing.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace tollgard::net {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object() { value_prefix(); out_.push_back('{'); first_ = true; }
  void end_object() { out_.push_back('}'); first_ = false; }
  void begin_array() { value_prefix(); out_.push_back('['); first_ = true; }
  void end_array() { out_.push_back(']'); first_ = false; }

  void key(std::string_view k) {
    if (!first_) out_.push_back(',');
    append_string(out_, k);
    out_.push_back(':');
    after_key_ = true;
  }

  void string(std::string_view s) { value_prefix(); append_string(out_, s); }
  void boolean(bool b) { value_prefix(); out_.append(b ? "true" : "false"); }
  void null() { value_prefix(); out_.append("null"); }
  void uint(std::uint64_t n) { value_prefix(); append_number(n); }
  void sint(std::int64_t n) { value_prefix(); append_number(n); }
  // Non-finite values have no JSON form and are written as null.
  void number(float f) { value_prefix(); append_float(f); }
  void number(double d) { value_prefix(); append_float(d); }
  // Text that is already valid compact JSON (a value kept from a decoded document).
  void raw(std::string_view json) { value_prefix(); out_.append(json); }

  static void append_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(s.data() + run, i - run);
      run = i + 1;
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        }
      }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
  }

 private:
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

}  // namespace tollgard::net
