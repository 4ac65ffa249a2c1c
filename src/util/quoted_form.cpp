/*
 * Turns arbitrary bytes into one quoted, printable text in a single pass. The position moves on by
 * one byte for an escape, or by the whole sequence that utf8::sequence_length finds, so valid
 * characters are copied unchanged.
 */
#include "util/quoted_form.hpp"

#include "util/utf8.hpp"

namespace tollgard {
namespace {

// The two-character escape of a byte, or nullptr when it has none.
const char* short_escape(unsigned char c) {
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
    default:
      return nullptr;
  }
}

void append_hex_byte(std::string& out, unsigned char byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (const char* escape = short_escape(c)) {
      out += escape;
      ++pos;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      append_hex_byte(out, c);
      ++pos;
      continue;
    }
    const std::size_t length = utf8::sequence_length(text, pos);
    if (length == 0) {
      append_hex_byte(out, c);
      // Skipping just this byte lets a valid character right after it survive: 0xC3 followed by
      // 'a' gives \xc3a.
      ++pos;
    } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[pos + 1]) < 0xA0) {
      // C1 control characters (U+0080 to U+009F).
      append_hex_byte(out, static_cast<unsigned char>(text[pos + 1]));
      // Two bytes are consumed for one escape: C2 85 is U+0085 and becomes \x85.
      pos += 2;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  out += '"';
  return out;
}

}  // namespace tollgard
