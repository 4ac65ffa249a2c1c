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

namespace tollgard::server {

// Builds the pipeline, the shared outbound client, the counter and the statistics store.
// Fails with Config(Validation(...)) when a client cannot be built.
Result<AppState, error::Error> build_app_state(config::Config config);

// The routes wired to their handlers under the CORS policy, sharing `state`.
net::Handler gateway_handler(std::shared_ptr<const AppState> state);

// Counts the requests the server refuses before a handler sees them (431) in the metrics.
net::RefusalHook refusal_hook(const std::shared_ptr<const AppState>& state);

class Server {
 public:
  // Parses `server.bind` ("Invalid bind address: {}") and builds the state.
  static Result<Server, error::Error> create(config::Config config);

  // Logs the start-up line, binds and serves until serving fails (Io).
  Result<Ok, error::Error> run();

  const AppState& state() const { return *state_; }
  const BindAddress& address() const { return address_; }

 private:
  Server(std::shared_ptr<AppState> state, BindAddress address)
      : state_(std::move(state)), address_(std::move(address)) {}

  std::shared_ptr<AppState> state_;
  BindAddress address_;
};

}  // namespace tollgard::server
