#pragma once
// An answer whose body is a JSON document: one the gateway composed, or one it relays.
#include <cstddef>
#include <string>

#include "net/http_message.hpp"

namespace tollgard::server {

// Room reserved in an answer's header list for its own fields, the two the CORS policy adds
// and a few relayed ones, so that the list is allocated once instead of growing field by field.
inline constexpr std::size_t kAnswerHeaders = 8;

// `status` with "content-type" "application/json" and `body` as it is.
net::Response json_response(unsigned status, std::string body);

}  // namespace tollgard::server
