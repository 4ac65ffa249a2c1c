#include "net/upstream_answer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "net/redact_url.hpp"
#include "util/log.hpp"

namespace tollgard::net {

namespace {
constexpr std::string_view kNetTarget = "tollgard::net";
}  // namespace

bool is_followed_redirect(unsigned status, const Headers& headers) {
  return status >= 300 && status < 400 && find_header(headers, "location").has_value();
}

HttpError unusable_status_error(const std::string& url, unsigned status) {
  HttpError error;
  error.kind = HttpError::Kind::request;
  error.message = fmt::format("upstream answered with unusable status {:03} for url ({})", status,
                              redact_url(url));
  error.causes.push_back(status >= 100 && status < 200
                             ? std::string("an informational status is not an answer")
                             : std::string("not an HTTP status"));
  return error;
}

bool append_within(std::string& body, std::string_view bytes, std::uint64_t limit) {
  const std::uint64_t size = body.size() + bytes.size();
  if (size > limit) return false;
  if (size > body.capacity()) {
    // Four times rather than twice: a buffer the body outgrew stays with the allocator, so the
    // memory a body leaves behind is the sum of its buffers, about 4/3 of the last one instead
    // of twice it. Pages reserved and not yet written cost no resident memory.
    const std::uint64_t grown = 4 * static_cast<std::uint64_t>(body.capacity());
    body.reserve(static_cast<std::size_t>(std::min(std::max(grown, size), limit)));
  }
  body.append(bytes);
  return true;
}

HttpError body_too_large_error(const std::string& url, std::uint64_t limit) {
  const std::string redacted = redact_url(url);
  log::warn(kNetTarget,
            "Upstream answer larger than {} bytes (server.max_upstream_body_bytes) for url ({}): "
            "connection closed",
            limit, redacted);
  HttpError error;
  error.kind = HttpError::Kind::body;
  error.message = fmt::format("upstream answer larger than {} bytes for url ({})", limit, redacted);
  return error;
}

}  // namespace tollgard::net
