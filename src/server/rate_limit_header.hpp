#pragma once
// Which upstream answer headers are rate-limit headers: the gateway relays them to the client
// and keeps the newest of them per model in its statistics.
#include <string_view>

namespace tollgard::server {

// True when the name, compared without regard to ASCII case, begins with "x-ratelimit-" or
// "x-request-limit".
bool is_rate_limit_header(std::string_view name);

}  // namespace tollgard::server
