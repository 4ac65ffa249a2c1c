#pragma once
// The text of a JSON string as the gateway carries it from the client to the upstream. A large
// request is mostly text (source files, conversation turns) that the gateway only relays; the
// decoder keeps such a string in its escaped form when that form is already exactly the one
// the gateway writes, so relaying it is a copy rather than an unescape and a re-escape.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tollgard::types {

// Held in one of two forms, both read as the same text:
// - escaped: the bytes JsonWriter::append_string writes between the quotes for the text
//   (quote, backslash and control characters escaped, everything else raw UTF-8); written out
//   as they are;
// - text: the text itself; escaped when written.
// Equality is equality of the text, whatever the forms.
class JsonString {
 public:
  JsonString() = default;
  // Implicit: a text is the natural value of a JSON string.
  JsonString(std::string text) : bytes_(std::move(text)), size_(bytes_.size()) {}
  JsonString(const char* text) : JsonString(std::string(text)) {}
  JsonString(const JsonString&) = default;
  JsonString& operator=(const JsonString&) = default;
  // A moved-from string is empty, its size included.
  JsonString(JsonString&& other) noexcept
      : bytes_(std::move(other.bytes_)),
        size_(std::exchange(other.size_, 0)),
        escaped_(std::exchange(other.escaped_, false)) {
    other.bytes_.clear();
  }
  JsonString& operator=(JsonString&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    escaped_ = std::exchange(other.escaped_, false);
    other.bytes_.clear();
    return *this;
  }

  // The escaped form when `escaped` is exactly the writer's escaping of its text; nothing
  // otherwise (`\/`, `\u00e9`, upper-case hex, a surrogate pair, a raw control character...).
  // `escaped` must be valid UTF-8, as every string the JSON parser accepted is.
  static std::optional<JsonString> from_escaped(std::string_view escaped);
  // The length of the text that `escaped` stands for, under the same condition.
  static std::optional<std::size_t> text_size_of_escaped(std::string_view escaped);

  bool is_escaped() const { return escaped_; }
  // The bytes held: the escaped form when is_escaped(), the text otherwise.
  std::string_view bytes() const { return bytes_; }

  // The text: the bytes held where they are the text already, else decoded into the start of
  // `scratch`, which keeps its size when that is large enough (reused, it is never refilled).
  std::string_view text(std::string& scratch) const;
  std::string str() const;
  void append_text(std::string& out) const;
  // Byte length of the text, without decoding it.
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  bool operator==(const JsonString& other) const;

 private:
  JsonString(std::string escaped, std::size_t text_size)
      : bytes_(std::move(escaped)), size_(text_size), escaped_(true) {}

  std::string bytes_;
  std::size_t size_ = 0;
  bool escaped_ = false;
};

}  // namespace tollgard::types
