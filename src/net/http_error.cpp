/*
 * Turns an HttpError into text for diagnostics, with debug() taking its kind's name from
 * to_string().
 */
#include "net/http_error.hpp"

#include <fmt/format.h>

#include "util/quoted_form.hpp"

namespace tollgard::net {

const char* to_string(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::builder:
      return "Builder";
    case HttpError::Kind::request:
      return "Request";
    case HttpError::Kind::connect:
      return "Connect";
    case HttpError::Kind::timeout:
      return "Timeout";
    case HttpError::Kind::body:
      return "Body";
    case HttpError::Kind::decode:
      return "Decode";
    case HttpError::Kind::redirect:
      return "Redirect";
  }
  // Reached only by a value outside the enumerators, since each of them returns inside the switch.
  return "Request";
}

std::string HttpError::debug() const {
  // Doubled braces print as one, so a time-out while connecting may begin "HttpError { kind:
  // Timeout, connect: true, timeout: true"; causes are left out when empty.
  std::string out = fmt::format("HttpError {{ kind: {}, connect: {}, timeout: {}, message: {}",
                                to_string(kind), connect, timeout, quoted_form(message));
  if (!causes.empty()) {
    out += ", causes: [";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      if (i) out += ", ";
      out += quoted_form(causes[i]);
    }
    out += ']';
  }
  out += " }";
  return out;
}

}  // namespace tollgard::net
