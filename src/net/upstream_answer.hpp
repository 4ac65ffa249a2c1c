#pragma once
// The rules both outbound transfers (the pooled HTTP/1.1 one and libcurl's) apply to an
// upstream's answer, written once: which interim heads are skipped, which redirects are
// followed, which statuses may end a request, and the errors for an answer that breaks them.
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_error.hpp"
#include "net/http_message.hpp"

namespace tollgard::net {

// Interim heads the transfers skip to wait for the final one: 100 Continue and 103 Early
// Hints. Any other 1xx ends the wait, and is then refused as a final status.
constexpr bool is_skipped_interim(unsigned status) { return status == 100 || status == 103; }

// Whether a status may end a request. An informational status cannot: a 101 to a request
// that asked no upgrade leaves the connection in an unknown protocol, and a 102 or 1xx
// without a final answer behind it leaves the client waiting. A status outside 100-599 is no
// HTTP status at all. A connection whose answer broke this rule is never reused.
constexpr bool is_final_status(unsigned status) { return status >= 200 && status <= 599; }

// Whether an answer is a redirect that libcurl follows: a 3xx with a Location field. The
// pooled transport hands such a request to libcurl, so both follow the same answers.
bool is_followed_redirect(unsigned status, const Headers& headers);

// A request error for an answer whose status is not final (see is_final_status).
HttpError unusable_status_error(const std::string& url, unsigned status);

// Appends `bytes` to a body read whole, its buffer never growing past `limit`: doubling alone
// would take a body just over half the bound to twice the bound, and moving it to the larger
// buffer holds both at once. Grows by four times, capped at `limit`. Appends nothing and returns
// false when the body would pass `limit`.
bool append_within(std::string& body, std::string_view bytes, std::uint64_t limit);

// A body error for an answer read whole that is larger than the client's bound; logs the
// figure, since the flows report only the error's message.
HttpError body_too_large_error(const std::string& url, std::uint64_t limit);

}  // namespace tollgard::net
