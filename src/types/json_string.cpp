#include "types/json_string.hpp"

#include <cstring>

#include "net/json_writer.hpp"

namespace tollgard::types {

namespace {

using net::JsonWriter;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One escape sequence starting at the backslash `p`: the byte it stands for and its length.
// Only escapes of single bytes below 0x80 are told apart; any other (`\u00e9`, a surrogate,
// a malformed one) gives nothing, as none of them is ever the writer's form.
struct Escape {
  unsigned char byte;
  std::size_t length;
};

std::optional<Escape> read_escape(const char* p, const char* end) {
  if (end - p < 2) return std::nullopt;
  switch (p[1]) {
    case '"': return Escape{'"', 2};
    case '\\': return Escape{'\\', 2};
    case '/': return Escape{'/', 2};
    case 'b': return Escape{'\b', 2};
    case 'f': return Escape{'\f', 2};
    case 'n': return Escape{'\n', 2};
    case 'r': return Escape{'\r', 2};
    case 't': return Escape{'\t', 2};
    case 'u': {
      if (end - p < 6 || p[2] != '0' || p[3] != '0') return std::nullopt;
      const int high = hex_value(p[4]);
      const int low = hex_value(p[5]);
      if (high < 0 || high > 7 || low < 0) return std::nullopt;
      return Escape{static_cast<unsigned char>(high << 4 | low), 6};
    }
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::size_t> JsonString::text_size_of_escaped(std::string_view escaped) {
  // The writer's form: every byte that needs an escape is a backslash starting exactly the
  // escape the writer chooses for the byte it stands for; nothing else is escaped.
  std::size_t removed = 0;
  const char* p = escaped.data();
  const char* const end = p + escaped.size();
  for (;;) {
    p = JsonWriter::skip_plain(p, end);
    if (p == end) return escaped.size() - removed;
    if (*p != '\\') return std::nullopt;  // a raw quote or control character
    const auto escape = read_escape(p, end);
    if (!escape || !JsonWriter::needs_escape(escape->byte)) return std::nullopt;
    if (JsonWriter::escape_of(escape->byte) != std::string_view(p, escape->length)) {
      return std::nullopt;
    }
    removed += escape->length - 1;
    p += escape->length;
  }
}

std::optional<JsonString> JsonString::from_escaped(std::string_view escaped) {
  const auto size = text_size_of_escaped(escaped);
  if (!size) return std::nullopt;
  return JsonString(std::string(escaped), *size);
}

void JsonString::append_text(std::string& out) const {
  if (!escaped_ || size_ == bytes_.size()) {
    out.append(bytes_);
    return;
  }
  out.reserve(out.size() + size_);
  const char* p = bytes_.data();
  const char* const end = p + bytes_.size();
  while (p != end) {
    const auto* backslash = static_cast<const char*>(std::memchr(p, '\\', end - p));
    if (!backslash) {
      out.append(p, end);
      break;
    }
    out.append(p, backslash);
    // The escaped form holds only escapes read_escape knows (checked when it was made).
    const auto escape = read_escape(backslash, end);
    out.push_back(static_cast<char>(escape->byte));
    p = backslash + escape->length;
  }
}

std::string_view JsonString::text(std::string& scratch) const {
  if (!escaped_ || size_ == bytes_.size()) return bytes_;
  scratch.clear();
  append_text(scratch);
  return scratch;
}

std::string JsonString::str() const {
  std::string out;
  append_text(out);
  return out;
}

bool JsonString::operator==(const JsonString& other) const {
  if (size_ != other.size_) return false;
  // The writer's form of a text is unique, so within one form bytes compare as texts do.
  if (escaped_ == other.escaped_) return bytes_ == other.bytes_;
  std::string mine;
  std::string theirs;
  return text(mine) == other.text(theirs);
}

}  // namespace tollgard::types
