#pragma once
// The gateway's cross-origin policy: the methods GET, POST and OPTIONS, any request header; no
// credentials, exposed headers or max age. Which origins: any (answered "*"), unless
// server.allowed_origins lists them; then a listed origin is named in the answer and a request
// from any other origin is refused before it reaches a handler.
#include <optional>
#include <string>
#include <vector>

#include "net/http_message.hpp"

namespace tollgard::server {

class CorsPolicy {
 public:
  // Any origin.
  CorsPolicy() = default;
  // Only these origins (each one that parse_origin accepts; others match nothing); absent: any.
  explicit CorsPolicy(std::optional<std::vector<std::string>> allowed_origins);

  // Whether the policy lets the request be served: it allows any origin, or the request names
  // none (a client that is no browser), or every "origin" field it carries names an allowed one.
  bool admits(const net::Request& request) const;

  // The answer to a request the policy does not admit: 403 with the gateway's JSON error.
  net::Response refusal(const net::Request& request) const;

  // What the answer's "access-control-allow-origin" says: "*" when any origin is allowed, else
  // the request's origin when the policy admits it; absent otherwise.
  std::optional<std::string> allow_origin(const net::Request& request) const;

 private:
  bool allows(std::string_view origin) const;

  // Absent: any origin. Parsed when compared: a handful of short entries.
  std::optional<std::vector<std::string>> listed_;
};

// Adds the headers every answer carries: "access-control-allow-origin" when given (see
// CorsPolicy::allow_origin) and a "vary" naming the request headers the policy looks at.
void add_cors_headers(net::Response& response, std::optional<std::string> allow_origin);

// The answer to an admitted OPTIONS request, on any path, before the headers above: 200, empty
// body, the allowed methods and headers.
net::Response cors_preflight_response();

}  // namespace tollgard::server
