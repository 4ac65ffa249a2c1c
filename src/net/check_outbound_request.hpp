#pragma once
// The checks every outbound request passes before any transport sees it: an absolute http://
// or https:// URL, a token for the method and for each header name, and no line break or NUL
// in a header value (it would let a value write further header lines).
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "net/outbound_url.hpp"

namespace tollgard::net {

// A URL found in `parsed` is not parsed again; the other checks run every time.
Result<OutboundUrl, HttpError> check_outbound_request(const OutboundRequest& request,
                                                      OutboundUrlCache& parsed);

// The error for a request refused before anything was sent.
HttpError invalid_request(std::string_view url, std::string cause);

}  // namespace tollgard::net
