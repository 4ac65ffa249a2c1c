/*
 * Builds transfer errors as plain values: the kind picks one of three message forms, and a
 * certificate refusal is a connect error with its reason appended. The url reaches a message only
 * through redact_url.
 */
#include "net/transfer_error.hpp"

#include <fmt/format.h>

#include "net/redact_url.hpp"

namespace tollgard::net {

HttpError transfer_error(HttpError::Kind kind, std::string_view url, bool timeout) {
  HttpError error;
  error.kind = kind;
  error.connect = kind == HttpError::Kind::connect;
  error.timeout = timeout;
  switch (kind) {
    case HttpError::Kind::body:
      error.message = fmt::format("error reading response body for url ({})", redact_url(url));
      break;
    case HttpError::Kind::decode:
      error.message = fmt::format("error decoding response body for url ({})", redact_url(url));
      break;
    // Connect errors land here too, so a certificate refusal reads "error sending request for url
    // (…): TLS certificate verification failed: …".
    default:
      error.message = fmt::format("error sending request for url ({})", redact_url(url));
      break;
  }
  return error;
}

HttpError certificate_refused(std::string_view url, std::string_view detail) {
  HttpError error = transfer_error(HttpError::Kind::connect, url, false);
  error.message += ": TLS certificate verification failed: ";
  error.message += detail;
  return error;
}

}  // namespace tollgard::net
