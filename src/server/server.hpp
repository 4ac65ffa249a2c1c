#pragma once
// The gateway service: the shared state built from the configuration, the route table with its
// handlers, and the listener that serves it.
#include <memory>

#include "config/config.hpp"
#include "error/error.hpp"
#include "net/http_message.hpp"
#include "server/app_state.hpp"
#include "server/bind_address.hpp"
#include "util/result.hpp"

namespace tollgard::net {
class HttpServer;
}

namespace tollgard::server {

// Builds the pipeline, the shared outbound client, the counter and the statistics store.
// Fails with Config(Validation(...)) when a client cannot be built.
Result<AppState, error::Error> build_app_state(config::Config config);

// The seven routes wired to their handlers under the CORS policy, sharing `state`.
net::Handler gateway_handler(std::shared_ptr<const AppState> state);

class Server {
 public:
  // Parses `server.bind` ("Invalid bind address: {}") and builds the state.
  static Result<Server, error::Error> create(config::Config config);

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // Logs the start-up line and binds; serving goes on on the server's own threads. Once.
  Result<Ok, error::Error> start();
  // Blocks until serving ends: success after a graceful stop (drain), Io when serving failed.
  Result<Ok, error::Error> wait();
  // start(), then wait().
  Result<Ok, error::Error> run();

  // A graceful stop (net::HttpServer::drain) with `server.shutdown_grace_secs` of the
  // configuration. Safe from any thread once start() has succeeded.
  void drain();

  const AppState& state() const { return *state_; }
  const BindAddress& address() const { return address_; }

 private:
  Server(std::shared_ptr<AppState> state, BindAddress address);

  std::shared_ptr<AppState> state_;
  BindAddress address_;
  std::unique_ptr<net::HttpServer> http_;
};

}  // namespace tollgard::server
