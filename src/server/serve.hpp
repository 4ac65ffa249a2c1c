#pragma once
// The listener and serve loop of the gateway: binds the address and serves the handler
// until serving fails or a graceful stop has ended.
#include <memory>
#include <string>
#include <system_error>

#include "net/http_message.hpp"
#include "net/server_options.hpp"
#include "server/bind_address.hpp"
#include "util/result.hpp"

namespace tollgard::net {
class HttpServer;
}

namespace tollgard::server {

struct ServeError {
  enum class Kind { bind, serve };
  Kind kind = Kind::serve;
  std::error_code code;

  // bind: the system's text ("Address already in use"); serve: "Server error: {}".
  std::string message() const;
};

// Logs "Starting TOLLGARD proxy server on {}", binds, and starts serving on the server's own
// threads. `options` supplies the limits and deadlines; its address and port are replaced by
// `address`. `refused` (optional) is told of requests refused before the handler saw them.
Result<std::unique_ptr<net::HttpServer>, ServeError> start_serving(const BindAddress& address,
                                                                   net::Handler handler,
                                                                   net::ServerOptions options = {},
                                                                   net::RefusalHook refused = {});

// Blocks until the server stops: success after a graceful stop, the failure when the serve
// loop failed.
Result<Ok, ServeError> serve_until_stopped(net::HttpServer& server);

// Both of the above.
Result<Ok, ServeError> serve(const BindAddress& address, net::Handler handler,
                             net::ServerOptions options = {}, net::RefusalHook refused = {});

}  // namespace tollgard::server
