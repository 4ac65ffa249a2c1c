#pragma once
// The listener and serve loop of the gateway: binds the address and serves the handler
// until serving fails.
#include <string>
#include <system_error>

#include "net/http_message.hpp"
#include "net/server_options.hpp"
#include "server/bind_address.hpp"
#include "util/result.hpp"

namespace tollgard::server {

struct ServeError {
  enum class Kind { bind, serve };
  Kind kind = Kind::serve;
  std::error_code code;

  // bind: the system's text ("Address already in use"); serve: "Server error: {}".
  std::string message() const;
};

// Logs "Starting TOLLGARD proxy server on {}", binds and serves until the serve loop fails.
// `options` supplies the limits and deadlines; its address and port are replaced by `address`.
// `refused` is told of requests refused before the handler saw them.
Result<Ok, ServeError> serve(const BindAddress& address, net::Handler handler,
                             net::ServerOptions options = {}, net::RefusalHook refused = {});

}  // namespace tollgard::server
