#pragma once
// The gateway's cross-origin policy: any origin, the methods GET, POST and OPTIONS, any
// request header; no credentials, exposed headers or max age.
#include "net/http_message.hpp"

namespace tollgard::server {

// Adds the headers every answer carries: "access-control-allow-origin: *" and a "vary"
// naming the request headers the policy looks at.
void add_cors_headers(net::Response& response);

// The answer to any OPTIONS request, on any path: 200, empty body, the headers above plus
// the allowed methods and headers.
net::Response cors_preflight_response();

}  // namespace tollgard::server
