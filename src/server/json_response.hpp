#pragma once
// An answer whose body is a JSON document: one the gateway composed, or one it relays.
#include <string>

#include "net/http_message.hpp"

namespace tollgard::server {

// `status` with "content-type" "application/json" and `body` as it is.
net::Response json_response(unsigned status, std::string body);

}  // namespace tollgard::server
