/*
 * Renders a DecodeError as the text and status of an HTTP answer: its kind picks the status and
 * the lead sentence, and to_string supplies the detail after the lead.
 */
#include "types/decode_error.hpp"

#include <fmt/format.h>

namespace tollgard::types {

std::string DecodeError::to_string() const {
  if (location.empty()) return fmt::format("{} at line {} column {}", message, line, column);
  return fmt::format("{}: {} at line {} column {}", location, message, line, column);
}

// Every kind other than syntax counts as data, here and in rejection_text.
unsigned DecodeError::http_status() const { return kind == DecodeErrorKind::syntax ? 400 : 422; }

std::string DecodeError::rejection_text() const {
  const char* lead = kind == DecodeErrorKind::syntax
                         ? "Failed to parse the request body as JSON: "
                         : "Failed to deserialize the JSON body into the target type: ";
  return lead + to_string();
}

}  // namespace tollgard::types
