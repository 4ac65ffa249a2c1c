#pragma once
// The gateway service: the shared state built from the configuration, the route table with its
// handlers, and the listener that serves it.
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"
#include "net/http_message.hpp"
#include "server/app_state.hpp"
#include "server/bind_address.hpp"
#include "server/current_state.hpp"
#include "server/spend/spend_clock.hpp"
#include "util/result.hpp"

namespace tollgard::net {
class HttpServer;
}

namespace tollgard::server {

// Builds the state of one configuration: the pipeline, the shared outbound client and the
// models list; the counter, the statistics store and the spend ledger (when spend accounting is
// configured, reading `spend_clock`, empty for the system's) are new, or those of `previous` (a
// reload), which then carry on. Fails with Config(Validation(...)) when a client cannot be built,
// and with Io naming the file when the spend store cannot be opened and may not be done without.
Result<AppState, error::Error> build_app_state(config::Config config,
                                               const AppState* previous = nullptr,
                                               spend::Clock spend_clock = {});

// The routes wired to their handlers under the CORS policy. Each request takes the state
// `current` holds when it arrives.
net::Handler gateway_handler(std::shared_ptr<const CurrentState> current);
// The same with one state for ever.
net::Handler gateway_handler(std::shared_ptr<const AppState> state);

// Counts the requests the server refuses before a handler sees them (431) in the metrics, which
// belong to the process: the same for every state a reload builds.
net::RefusalHook refusal_hook(const std::shared_ptr<const AppState>& state);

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

  // New requests use `config` from now on; requests in progress finish with the state they
  // started with, and the counter, the statistics and the spend ledger carry on. Settings that
  // need a restart (server.bind, logging.file, the spend section and the limits) keep their
  // running values; the result names each one that the new configuration changed. Error: the
  // state could not be built (the running one stays). Safe from any thread.
  Result<std::vector<std::string>, error::Error> reload(config::Config config);

  // The state new requests start with now.
  std::shared_ptr<const AppState> state() const { return current_->get(); }
  const BindAddress& address() const { return address_; }

 private:
  Server(std::shared_ptr<CurrentState> current, BindAddress address);

  std::shared_ptr<CurrentState> current_;
  BindAddress address_;
  std::unique_ptr<net::HttpServer> http_;
};

}  // namespace tollgard::server
