#pragma once
// Answers whose body is plain text written by the gateway itself.
#include <string>

#include "net/http_message.hpp"

namespace tollgard::server {

// `status` with "content-type" "text/plain; charset=utf-8" and `text` as it is.
net::Response text_response(unsigned status, std::string text);

// 413 for a request body over the limit; the same answer wherever the limit is found.
net::Response body_too_large_response();

}  // namespace tollgard::server
