#pragma once
// Which upstream answer headers tell a client to slow down: the rate-limit headers, which the
// gateway relays to the client and keeps the newest of per model in its statistics, and the
// retry-after headers, which it relays from every upstream answer (clients back off by them).
#include <string_view>

namespace tollgard::server {

// True when the name, compared without regard to ASCII case, begins with "x-ratelimit-" or
// "x-request-limit".
bool is_rate_limit_header(std::string_view name);

// True when the name, compared without regard to ASCII case, is "retry-after" or
// "retry-after-ms".
bool is_retry_after_header(std::string_view name);

}  // namespace tollgard::server
