#pragma once
// The error an outbound transfer fails with, as both transports (the pooled HTTP/1.1 one and
// libcurl's) word it, so that a flow's log line and error answer read the same whichever
// carried the request.
#include <string_view>

#include "net/http_error.hpp"

namespace tollgard::net {

// The error of `kind` for a request to `url` (shown redacted), its message fixed by the kind:
// "error reading response body for url (…)" for a body, "error decoding response body for url
// (…)" for a decoding, "error sending request for url (…)" for every other kind. `connect` is
// set for a connect error; the caller adds the causes.
HttpError transfer_error(HttpError::Kind kind, std::string_view url, bool timeout);

// The connect error for a server whose certificate was refused, or whose bundle could not be
// used: the message itself names the failure, since it is all a client sees of why this
// upstream is out of reach.
HttpError certificate_refused(std::string_view url, std::string_view detail);

// The cause given when terminal cancellation of the caller's coroutine ended the transfer.
inline constexpr std::string_view kCancelledByCaller = "Cancelled by the caller";

}  // namespace tollgard::net
