/*
 * Two stateless name tests: the retry-after names must match whole, the rate-limit ones by prefix,
 * so "X-RateLimit-Reset" passes the second test and "retry-after-x" fails the first.
 */
#include "server/rate_limit_header.hpp"

#include "util/ascii_case.hpp"

namespace tollgard::server {

namespace {

// `prefix` is lower-case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  // Keeps text[i] in range below: a name shorter than the prefix cannot match.
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_retry_after_header(std::string_view name) {
  return equals_ignoring_case(name, "retry-after") || equals_ignoring_case(name, "retry-after-ms");
}

bool is_rate_limit_header(std::string_view name) {
  return starts_with_ignoring_case(name, "x-ratelimit-") ||
         starts_with_ignoring_case(name, "x-request-limit");
}

}  // namespace tollgard::server
