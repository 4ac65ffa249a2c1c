/*
 * Reads and checks JSON values through simdjson's on-demand parser, which moves forward over the
 * input and finds many faults only when a value is read. The typed readers return either a value
 * or a Failure holding a kind, a message and a pointer into the input. As a Failure travels
 * outwards, each level adds its key or index, and to_decode_error finally turns path and pointer
 * into a location, line and column. Faults of the whole document are located by a second scan of
 * the bytes. The copy method walks a value of unknown shape, checking it and, if given a writer,
 * re-encoding it.
 */
#include "types/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace tollgard::types::detail {

namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only the end moves, so data() still points at the start of the token and can serve as an error
// position.
std::string_view trim_right(std::string_view text) {
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

// The bytes between the quotes of a string value, read off the input; the value stays
// unconsumed. Stage 1 has already checked the whole input's UTF-8 and that no string holds a
// raw control character. The raw token runs up to the next structural character, white space
// included.
std::optional<std::string_view> quoted_bytes(od::value& value) {
  const std::string_view token = trim_right(value.raw_json_token());
  // A lone `"` is both the first and the last character, so without the size test it would pass
  // and size() - 2 would wrap around.
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::nullopt;
  return token.substr(1, token.size() - 2);
}

// The views refer to string literals, so they stay valid for as long as a LexicalFault or a caller
// holds them.
std::string_view message_for(simdjson::error_code code) {
  switch (code) {
    case simdjson::NUMBER_ERROR:
      return "invalid number";
    case simdjson::STRING_ERROR:
      return "invalid escape or lone surrogate in string";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
    // simdjson picks a literal's type from its first letter, so a misspelling such as `nul` or
    // `tru` surfaces only on reading, and all of them share this text.
    case simdjson::INCORRECT_TYPE:
      return "expected `true`, `false` or `null`";
    case simdjson::UTF8_ERROR:
      return "invalid UTF-8";
    case simdjson::UNESCAPED_CHARS:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case simdjson::UNCLOSED_STRING:
      return "EOF while parsing a string";
    case simdjson::EMPTY:
      return "EOF while parsing a value";
    case simdjson::DEPTH_ERROR:
      return "recursion limit exceeded";
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
      return "EOF while parsing an object or array";
    case simdjson::TRAILING_CONTENT:
      return "trailing characters";
    case simdjson::CAPACITY:
      return "document too large";
    case simdjson::MEMALLOC:
      return "out of memory";
    default:
      return "expected a value, `,`, `:`, `]` or `}`";
  }
}

// Offset of the first byte that does not start a well-formed UTF-8 sequence, or npos.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // C0 and C1 are left out because they could only begin overlong forms; 80 to BF are
    // continuation bytes and cannot start a sequence.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
    } else {
      return i;
    }
    // This must come before the read of s[i + 1]. A body ending in E2 82 lacks the third byte and
    // is reported at E2, the start of the sequence.
    if (s.size() - i < length) return i;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    // Overlong forms, UTF-16 surrogates and code points above U+10FFFF.
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) ||
        (c == 0xF0 && second < 0x90) || (c == 0xF4 && second > 0x8F)) {
      return i;
    }
    // For C3 28, the length is 2, but 28 & C0 is 00 rather than 80, so the offset of C3 is
    // returned.
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

// Walks strings and brackets the way stage 1 sees them and reports the first lexical fault:
// a raw control character inside a string, a string that never closes, or the extent of the
// root container (never closed, or followed by more bytes).
struct LexicalFault {
  // Equal to the input's size when the fault is that the body ends too soon.
  std::size_t offset;
  std::string_view message;
};

LexicalFault scan_lexical_fault(std::string_view s, simdjson::error_code code) {
  bool in_string = false;
  bool escaped = false;
  std::size_t string_start = 0;
  long depth = 0;
  bool root_container = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      // Control characters count only when simdjson reported them. For an unclosed string they are
      // passed over, so that in `{"a": "x` followed by a newline the fault is the quote at offset
      // 6, not the newline.
      if (static_cast<unsigned char>(c) < 0x20 && code == simdjson::UNESCAPED_CHARS) {
        return {i, message_for(simdjson::UNESCAPED_CHARS)};
      }
      // The flag lasts for one character: in `\"` the quote does not close the string, while in
      // `\\"` the second backslash uses up the flag and the quote does.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // In `{} x` the depth is back to 0 after offset 1, so the x at offset 3 is reported. A scalar
    // root never sets root_container and is not judged here.
    if (root_container && depth == 0 && !is_white_space(c)) return {i, "trailing characters"};
    if (c == '"') {
      in_string = true;
      string_start = i;
    } else if (c == '{' || c == '[') {
      ++depth;
      root_container = true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  // An open string is tested before depth, since brackets after its opening quote were read as
  // text and the depth tells nothing about them.
  if (in_string) return {string_start, message_for(simdjson::UNCLOSED_STRING)};
  if (depth > 0) return {s.size(), message_for(simdjson::INCOMPLETE_ARRAY_OR_OBJECT)};
  return {s.size(), message_for(code)};
}

}  // namespace

// Segments are added from the innermost outwards: a fault in `messages[1].role` collects role, 1,
// messages. The key is copied, so the path does not depend on the parser's buffers.
Failure at_key(Failure failure, std::string_view key) {
  failure.path.push_back(PathSegment{std::string(key), 0, false});
  return failure;
}

Failure at_index(Failure failure, std::size_t index) {
  failure.path.push_back(PathSegment{{}, index, true});
  return failure;
}

// `where` must point into the input being read; null stands for the end of the body.
Failure data_failure(std::string message, const char* where) {
  return Failure{DecodeErrorKind::data, std::move(message), where, {}};
}

// Follows the JSON grammar and ignores magnitude. `-0` and `1e5` pass; `01` fails because nothing
// may follow the leading 0 except a fraction or exponent, which leaves i = 1 with n = 2.
bool is_json_number(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  // Covers both the empty text and a lone `-`, and keeps the next line from reading past the end.
  if (i == n) return false;
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < n && is_digit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    const std::size_t first = ++i;
    while (i < n && is_digit(t[i])) ++i;
    // At least one digit must follow the point, so `1.` fails; the exponent has the same rule.
    if (i == first) return false;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t first = i;
    while (i < n && is_digit(t[i])) ++i;
    if (i == first) return false;
  }
  return i == n;
}

// Expects text that is_json_number has accepted. The spelling decides, not the value: `100` is an
// integer, `1e2` is not.
bool is_integer_text(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

const char* JsonReader::root_start() const {
  std::size_t i = 0;
  while (i < size_ && is_white_space(input_[i])) ++i;
  // For a body of nothing but white space this is one past the last byte, so check before reading
  // through it.
  return input_ + i;
}

Failure JsonReader::syntax(simdjson::error_code code, const char* where) const {
  // A container that never closes (or a root followed by more bytes) is reported by simdjson
  // where the container starts; the scan finds the byte at fault.
  if (code == simdjson::INCOMPLETE_ARRAY_OR_OBJECT) return document_fault(code);
  return syntax(std::string(message_for(code)), where);
}

Failure JsonReader::syntax(std::string message, const char* where) const {
  return Failure{DecodeErrorKind::syntax, std::move(message), where, {}};
}

// Places a fault where the parser stands now, for errors that have no value start to point at.
Failure JsonReader::structural(simdjson::error_code code) const {
  if (code == simdjson::INCOMPLETE_ARRAY_OR_OBJECT) return document_fault(code);
  auto location = document_->current_location();
  // The iterator ran off the end: the body stops inside a container.
  if (location.error()) {
    return syntax(std::string(message_for(simdjson::INCOMPLETE_ARRAY_OR_OBJECT)), nullptr);
  }
  return syntax(code, location.value_unsafe());
}

// Rescans the body from its first byte, a cost paid only when decoding has already failed.
Failure JsonReader::document_fault(simdjson::error_code code) const {
  const std::string_view input(input_, size_);
  if (code == simdjson::UTF8_ERROR) {
    const std::size_t at = first_invalid_utf8(input);
    return syntax(std::string(message_for(code)),
                  at == std::string_view::npos ? nullptr : input_ + at);
  }
  if (code == simdjson::EMPTY) return syntax(std::string(message_for(code)), nullptr);
  const LexicalFault fault = scan_lexical_fault(input, code);
  return syntax(std::string(fault.message),
                fault.offset >= size_ ? nullptr : input_ + fault.offset);
}

// Knowing the type does not mean the value is well formed; that shows only when one of the readers
// below takes it.
Read<od::json_type> JsonReader::type_of(od::value& value) const {
  od::json_type type;
  if (auto error = value.type().get(type)) return unexpected(syntax(error, start_of(value)));
  return type;
}

Read<Ok> JsonReader::skip_string(od::value& value) const {
  // Consumed, not just passed over: simdjson skips an untouched string followed by ':' as if
  // it were a key, which would let `["a":1]` through.
  const char* at = start_of(value);
  if (auto error = value.get_raw_json_string().error()) return unexpected(syntax(error, at));
  return Ok{};
}

// The view points into the input or into simdjson's string buffer, so text that must outlive them
// has to be copied, as json_string_of does.
Read<std::string_view> JsonReader::string_of(od::value& value) const {
  // A string without a backslash is its own bytes; reading it off the input spares the
  // unescaping copy.
  if (const auto inner = quoted_bytes(value);
      inner && std::memchr(inner->data(), '\\', inner->size()) == nullptr) {
    if (auto skipped = skip_string(value); !skipped) return unexpected(std::move(skipped).error());
    return *inner;
  }
  const char* at = start_of(value);
  std::string_view text;
  // This path decodes the escapes and is where a bad escape or a lone surrogate is found.
  if (auto error = value.get_string().get(text)) return unexpected(syntax(error, at));
  return text;
}

Read<JsonString> JsonReader::json_string_of(od::value& value) const {
  // Escapes in the writer's form are all valid ones, so keeping such a string unread checks
  // it as fully as unescaping it would; any other string is unescaped, with its faults.
  if (const auto inner = quoted_bytes(value)) {
    // Tried before anything is consumed, so that when the form does not match, string_of below can
    // still read the same value.
    if (auto kept = JsonString::from_escaped(*inner)) {
      if (auto skipped = skip_string(value); !skipped) {
        return unexpected(std::move(skipped).error());
      }
      return std::move(*kept);
    }
  }
  auto text = string_of(value);
  if (!text) return unexpected(std::move(text).error());
  return JsonString(std::string(*text));
}

Read<std::string_view> JsonReader::number_of(od::value& value) const {
  // The raw token runs up to the next structural character, white space included. The value
  // is left unconsumed (simdjson's number parser refuses integers beyond 64 bits and doubles
  // beyond range, which are valid JSON); skipping a number steps over exactly one token.
  const std::string_view text = trim_right(value.raw_json_token());
  // The whole token must be a number, so `12abc` fails here instead of being read as 12.
  if (!is_json_number(text)) return unexpected(syntax("invalid number", text.data()));
  return text;
}

// Literals are read through simdjson, which consumes them and checks what follows them.
Read<bool> JsonReader::boolean_of(od::value& value) const {
  const char* at = start_of(value);
  bool b = false;
  // Whatever error simdjson gives, the message is the one for literals, so `fals` and `trux` are
  // reported alike.
  if (value.get_bool().get(b)) return unexpected(syntax(simdjson::T_ATOM_ERROR, at));
  return b;
}

Read<Ok> JsonReader::null_of(od::value& value) const {
  const char* at = start_of(value);
  bool is_null = false;
  // A word that merely begins like null may come back as an error or as "not null"; both are
  // syntax failures.
  if (value.is_null().get(is_null) || !is_null) {
    return unexpected(syntax(simdjson::N_ATOM_ERROR, at));
  }
  return Ok{};
}

// Scalars are read in full, so a malformed one is answered as a syntax failure rather than a type
// mismatch: `01` where text was expected gives "invalid number". Objects and arrays are named by
// type alone and their contents stay unread.
Read<std::string> JsonReader::describe(od::value& value, od::json_type type) const {
  switch (type) {
    case od::json_type::object:
      return std::string("map");
    case od::json_type::array:
      return std::string("sequence");
    case od::json_type::null: {
      if (auto checked = null_of(value); !checked) return unexpected(std::move(checked).error());
      return std::string("null");
    }
    case od::json_type::boolean: {
      auto b = boolean_of(value);
      if (!b) return unexpected(std::move(b).error());
      return std::string(*b ? "boolean `true`" : "boolean `false`");
    }
    case od::json_type::number: {
      auto text = number_of(value);
      if (!text) return unexpected(std::move(text).error());
      return fmt::format("{} `{}`", is_integer_text(*text) ? "integer" : "floating point", *text);
    }
    case od::json_type::string: {
      auto text = string_of(value);
      if (!text) return unexpected(std::move(text).error());
      std::string out = "string ";
      JsonWriter::append_string(out, *text);
      return out;
    }
  }
  return std::string("value");
}

Failure JsonReader::invalid_type(od::value& value, od::json_type type,
                                 std::string_view expected) const {
  auto what = describe(value, type);
  // A syntax failure found while describing the value takes precedence over the type mismatch.
  if (!what) return std::move(what).error();
  return data_failure(fmt::format("invalid type: {}, expected {}", *what, expected),
                      start_of(value));
}

// Stops at white space, a structural character or a quote: `12]` yields `12` and leaves `]` for
// the caller, while `truex` stays whole and fails the comparison with `true`. The result can be
// empty.
std::string_view JsonReader::root_scalar_text() const {
  const char* begin = root_start();
  const char* end = begin;
  const char* limit = input_ + size_;
  while (end < limit && !is_white_space(*end) &&
         std::string_view(",:[]{}\"").find(*end) == std::string_view::npos) {
    ++end;
  }
  return {begin, static_cast<std::size_t>(end - begin)};
}

// The counterpart of invalid_type for the root: simdjson does not hand out a scalar document as a
// value, so strings are read from the document and other scalars from the input text.
Failure JsonReader::invalid_root_type(od::json_type type, std::string_view expected) const {
  const char* at = root_start();
  std::string what;
  switch (type) {
    case od::json_type::object:
      what = "map";
      break;
    case od::json_type::array:
      what = "sequence";
      break;
    case od::json_type::string: {
      std::string_view text;
      if (auto error = document_->get_string().get(text)) return syntax(error, at);
      what = "string ";
      JsonWriter::append_string(what, text);
      break;
    }
    case od::json_type::number: {
      const std::string_view text = root_scalar_text();
      if (!is_json_number(text)) return syntax("invalid number", at);
      what = fmt::format("{} `{}`", is_integer_text(text) ? "integer" : "floating point", text);
      break;
    }
    case od::json_type::boolean:
    case od::json_type::null: {
      const std::string_view text = root_scalar_text();
      if (text != "true" && text != "false" && text != "null") {
        return syntax(simdjson::T_ATOM_ERROR, at);
      }
      what = text == "null" ? std::string("null") : fmt::format("boolean `{}`", text);
      break;
    }
  }
  return data_failure(fmt::format("invalid type: {}, expected {}", what, expected), at);
}

// With a null `out` this only validates. On failure the writer may already hold part of the value,
// such as an opened object, so the caller must discard that output.
Read<Ok> JsonReader::copy(od::value& value, std::size_t depth, JsonWriter* out) {
  auto type = type_of(value);
  if (!type) return unexpected(std::move(type).error());
  switch (*type) {
    case od::json_type::object: {
      const char* at = start_of(value);
      // The root container is depth 1, so level 128 is accepted and a container at level 129 is
      // refused. Testing before the container is opened also bounds this function's recursion.
      if (depth > kMaxJsonDepth) return unexpected(syntax("recursion limit exceeded", at));
      od::object object;
      if (auto error = value.get_object().get(object)) return unexpected(syntax(error, at));
      if (out) out->begin_object();
      auto walked = for_each_field(
          object, [&](std::string_view key, const char*, od::value& field_value) -> Read<Ok> {
            if (out) out->key(key);
            if (auto done = copy(field_value, depth + 1, out); !done) {
              // The key joins the path as the failure passes back through this level, so nested
              // calls build it from the inside out.
              return unexpected(at_key(std::move(done).error(), key));
            }
            return Ok{};
          });
      if (!walked) return walked;
      if (out) out->end_object();
      return Ok{};
    }
    case od::json_type::array: {
      const char* at = start_of(value);
      if (depth > kMaxJsonDepth) return unexpected(syntax("recursion limit exceeded", at));
      od::array array;
      if (auto error = value.get_array().get(array)) return unexpected(syntax(error, at));
      if (out) out->begin_array();
      auto walked = for_each_element(
          array, [&](std::size_t, od::value& element) { return copy(element, depth + 1, out); });
      if (!walked) return unexpected(std::move(walked).error());
      if (out) out->end_array();
      return Ok{};
    }
    case od::json_type::string: {
      // A string already in the writer's escaped form is passed on byte for byte, without building
      // its text; any other is unescaped and then escaped afresh. `inner` refers to the input, so
      // it stays usable after the value is skipped.
      if (const auto inner = quoted_bytes(value);
          inner && JsonString::text_size_of_escaped(*inner)) {
        if (auto skipped = skip_string(value); !skipped) return skipped;
        if (out) out->escaped_string(*inner);
        return Ok{};
      }
      auto text = string_of(value);
      if (!text) return unexpected(std::move(text).error());
      if (out) out->string(*text);
      return Ok{};
    }
    case od::json_type::number: {
      // Written as the client wrote it: integers stay integers, no precision is lost.
      auto text = number_of(value);
      if (!text) return unexpected(std::move(text).error());
      // number_of checks only the spelling, so an integer of 30 digits keeps them all.
      if (out) out->raw(*text);
      return Ok{};
    }
    case od::json_type::boolean: {
      auto b = boolean_of(value);
      if (!b) return unexpected(std::move(b).error());
      if (out) out->boolean(*b);
      return Ok{};
    }
    case od::json_type::null: {
      if (auto checked = null_of(value); !checked) return checked;
      if (out) out->null();
      return Ok{};
    }
  }
  return Ok{};
}

Read<Ok> JsonReader::validate_root_scalar(od::json_type type) {
  const char* at = root_start();
  if (type == od::json_type::string) {
    std::string_view text;
    if (auto error = document_->get_string().get(text)) return unexpected(syntax(error, at));
    // Reading the string moved the document past it, which expect_end relies on.
    return expect_end();
  }
  // Numbers and literals are checked on their text; the document iterator stays put, so the
  // bytes after the token are checked here too.
  const std::string_view text = root_scalar_text();
  if (type == od::json_type::number) {
    if (!is_json_number(text)) return unexpected(syntax("invalid number", at));
  } else if (text != "true" && text != "false" && text != "null") {
    return unexpected(syntax(simdjson::T_ATOM_ERROR, at));
  }
  const char* rest = text.data() + text.size();
  const char* end = input_ + size_;
  while (rest < end && is_white_space(*rest)) ++rest;
  // For `5 6` the text is `5`, the space is skipped and rest stops at the 6, giving trailing
  // characters at column 3.
  if (rest != end) return unexpected(syntax("trailing characters", rest));
  return Ok{};
}

// Checks the whole body without decoding it into records. The document must still stand at its
// root, since the walk starts there.
Read<Ok> JsonReader::validate_document() {
  od::json_type type;
  if (auto error = document_->type().get(type)) return unexpected(syntax(error, root_start()));
  if (type == od::json_type::object || type == od::json_type::array) {
    od::value root;
    if (auto error = document_->get_value().get(root)) {
      return unexpected(syntax(error, root_start()));
    }
    if (auto done = copy(root, 1, nullptr); !done) return done;
    return expect_end();
  }
  return validate_root_scalar(type);
}

Read<Ok> JsonReader::expect_end() const {
  auto location = document_->current_location();
  // An error here is the good case: simdjson has no current location once every token is used up.
  // Call this only after the root value has been consumed, or the root itself would count as
  // trailing.
  if (location.error()) return Ok{};
  return unexpected(syntax("trailing characters", location.value_unsafe()));
}

DecodeError JsonReader::to_decode_error(const Failure& failure) const {
  DecodeError error;
  error.kind = failure.kind;
  error.message = failure.message;
  // The path is read backwards because it was filled from the inside out: role, 1, messages
  // becomes `messages`, then `[1]`, then `.role`.
  for (auto segment = failure.path.rbegin(); segment != failure.path.rend(); ++segment) {
    if (segment->is_index) {
      error.location += fmt::format("[{}]", segment->index);
    } else {
      // No dot at the start, so a path never begins with one.
      if (!error.location.empty()) error.location.push_back('.');
      error.location += segment->key;
    }
  }
  const std::size_t offset =
      failure.where ? static_cast<std::size_t>(failure.where - input_) : size_;
  // The bytes before the fault are enough for both counts; a null `where` takes in the whole body
  // and so points just past its end.
  const std::string_view before(input_, std::min(offset, size_));
  error.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  error.column =
      line_start == std::string_view::npos ? before.size() + 1 : before.size() - line_start;
  return error;
}

}  // namespace tollgard::types::detail
