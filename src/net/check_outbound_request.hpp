#pragma once
// The checks every outbound request passes before any transport sees it: an absolute http://
// or https:// URL, a token for the method and for each header name, and no line break or NUL
// in a header value (it would let a value write further header lines).
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace tollgard::net {

// The parts of a checked URL that a transport needs, as libcurl would send them.
struct OutboundUrl {
  bool is_http = false;          // http:// (otherwise https://)
  bool has_credentials = false;  // a user or password in the URL
  std::string host;              // an IPv6 address keeps its brackets
  std::string port;              // explicit, or the scheme's default
  std::string target;            // path (dot segments removed) and query, for the request line
};

Result<OutboundUrl, HttpError> check_outbound_request(const OutboundRequest& request);

// The error for a request refused before anything was sent.
HttpError invalid_request(std::string_view url, std::string cause);

}  // namespace tollgard::net
