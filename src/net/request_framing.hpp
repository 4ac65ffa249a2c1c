#pragma once
// How the body of an HTTP/1.1 request is delimited when it carries Transfer-Encoding. The
// one rule the server's connection and the test reference of its reading share: a request
// whose framing cannot be read for certain is refused and its connection closed, since the
// bytes behind its head would otherwise be taken as the next request (request smuggling).
#include <span>
#include <string_view>

namespace tollgard::net {

enum class TransferFraming {
  chunked,          // the codings end in "chunked", which is the only one: read it chunked
  bad_request,      // 400: HTTP/1.0, no coding, "chunked" not last, or "chunked" twice
  not_implemented,  // 501: a coding other than "chunked" before it; the gateway decodes none
};

// `fields` are the values of every Transfer-Encoding field of the request, in order (a list
// may be split over several fields); `version` is 10 or 11. Only for requests that carry at
// least one such field.
TransferFraming transfer_framing(unsigned version, std::span<const std::string_view> fields);

}  // namespace tollgard::net
