#pragma once
// Rules both protocol adapters apply when they put a handler's Response on the wire.
#include "net/http_message.hpp"

#include <string_view>

namespace tollgard::net {

// Whether a handler's header may be sent as given. The server owns the framing of every
// answer, so framing and connection headers are dropped (content-length, transfer-encoding,
// connection, keep-alive, proxy-connection, upgrade, te, trailer); so is a header whose name
// is not a lower-case token or whose value holds a line break or NUL, which could otherwise
// split the answer.
bool is_sendable_header(const Header& header);

// Statuses whose answers never carry a body (1xx, 204, 304).
bool status_has_no_body(unsigned status);

}  // namespace tollgard::net
