/*
 * Starts the HTTP server and waits for it in two separate steps, so that a caller can hold the
 * running server in between; serve chains them for callers that need no access to it. A failure
 * carries the step it came from, which decides how its message is worded.
 */
#include "server/serve.hpp"

#include "net/http_server.hpp"
#include "util/log.hpp"

namespace tollgard::server {

std::string ServeError::message() const {
  if (kind == Kind::bind) return code.message();
  return "Server error: " + code.message();
}

Result<std::unique_ptr<net::HttpServer>, ServeError> start_serving(const BindAddress& address,
                                                                   net::Handler handler,
                                                                   net::ServerOptions options,
                                                                   net::RefusalHook refused) {
  log::info(log::kServerTarget, "Starting TOLLGARD proxy server on {}", address.to_string());
  // Has to happen before options is moved into the server below.
  options.address = address.ip;
  options.port = address.port;
  auto server =
      std::make_unique<net::HttpServer>(std::move(options), std::move(handler), std::move(refused));
  // On failure the unique_ptr destroys the server on return, and the caller gets only the error.
  if (auto started = server->start(); !started) {
    return unexpected(ServeError{ServeError::Kind::bind, started.error()});
  }
  // The address as bound: the port the system chose when the configuration asked for 0.
  log::debug(log::kServerTarget, "Listening on {}", server->endpoint_text());
  return server;
}

Result<Ok, ServeError> serve_until_stopped(net::HttpServer& server) {
  if (auto served = server.run(); !served) {
    return unexpected(ServeError{ServeError::Kind::serve, served.error()});
  }
  return Ok{};
}

Result<Ok, ServeError> serve(const BindAddress& address, net::Handler handler,
                             net::ServerOptions options, net::RefusalHook refused) {
  auto server = start_serving(address, std::move(handler), std::move(options), std::move(refused));
  if (!server) return unexpected(std::move(server).error());
  // The first * opens the Result, the second the unique_ptr. The local owns the server, so it is
  // destroyed once run has returned.
  return serve_until_stopped(**server);
}

}  // namespace tollgard::server
