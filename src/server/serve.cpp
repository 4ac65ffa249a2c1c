#include "server/serve.hpp"

#include "net/http_server.hpp"
#include "util/log.hpp"

namespace tollgard::server {

std::string ServeError::message() const {
  if (kind == Kind::bind) return code.message();
  return "Server error: " + code.message();
}

Result<Ok, ServeError> serve(const BindAddress& address, net::Handler handler,
                             net::ServerOptions options, net::RefusalHook refused) {
  log::info(log::kServerTarget, "Starting TOLLGARD proxy server on {}", address.to_string());
  options.address = address.ip;
  options.port = address.port;
  net::HttpServer server(std::move(options), std::move(handler), std::move(refused));
  if (auto started = server.start(); !started) {
    return unexpected(ServeError{ServeError::Kind::bind, started.error()});
  }
  if (auto served = server.run(); !served) {
    return unexpected(ServeError{ServeError::Kind::serve, served.error()});
  }
  return Ok{};
}

}  // namespace tollgard::server
