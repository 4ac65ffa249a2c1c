#pragma once
// Why a chat request body did not decode, in the form the entry point answers with.
#include <cstddef>
#include <string>

namespace tollgard::types {

// `syntax`: the bytes are not exactly one well-formed JSON value (malformed, cut short,
// invalid UTF-8, nested too deeply, or followed by more characters); answered 400.
// `data`: well-formed JSON that does not fit the request records; answered 422.
enum class DecodeErrorKind { syntax, data };

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::data;
  // Path of the failing value: keys joined by ".", array positions as "[i]" attached to
  // the preceding key, e.g. "messages[1].role". Empty for the request object itself.
  std::string location;
  // What went wrong, e.g. "missing field `model`".
  std::string message;
  // Where in the body: 1-based line, and 1-based column counted in bytes.
  std::size_t line = 1;
  std::size_t column = 1;

  // "messages[1].role: unknown variant `x`, expected ... at line 1 column 42"; without the
  // location and its colon when the failure is at the top level.
  std::string to_string() const;
  // 400 for syntax, 422 for data.
  unsigned http_status() const;
  // The plain-text answer body: "Failed to parse the request body as JSON: {}" or
  // "Failed to deserialize the JSON body into the target type: {}" around to_string().
  std::string rejection_text() const;

  bool operator==(const DecodeError&) const = default;
};

}  // namespace tollgard::types
