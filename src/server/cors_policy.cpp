#include "server/cors_policy.hpp"

namespace tollgard::server {

void add_cors_headers(net::Response& response) {
  response.set_header("access-control-allow-origin", "*");
  // A separate field, so that a "vary" of the handler's own is kept beside it.
  response.headers.push_back(
      {"vary", "origin, access-control-request-method, access-control-request-headers"});
}

net::Response cors_preflight_response() {
  net::Response response;
  response.status = 200;
  response.headers.push_back({"access-control-allow-methods", "GET,POST,OPTIONS"});
  response.headers.push_back({"access-control-allow-headers", "*"});
  add_cors_headers(response);
  return response;
}

}  // namespace tollgard::server
