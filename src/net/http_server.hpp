#pragma once
// The inbound HTTP server: one listener speaking HTTP/1.1 and HTTP/2 with prior knowledge,
// served by worker threads that each own an event loop. Connections are handed to the
// workers in turn; a connection, its HTTP/2 streams and its handlers all run on the worker
// that accepted it, so nothing on a connection needs a lock.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "net/http_message.hpp"
#include "net/server_options.hpp"
#include "util/result.hpp"

namespace tollgard::net {

// The workers a server starts when ServerOptions::workers is 0: one per processor this
// process may run on.
unsigned default_worker_count();

class HttpServer {
 public:
  // `refused` (optional) is told of each request refused before a handler saw it.
  HttpServer(ServerOptions options, Handler handler, RefusalHook refused = {});
  // Stops the server and joins its workers.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listener and starts the workers. Fails with the system's error when the
  // address is not numeric or cannot be bound; may be called once.
  Result<Ok, std::error_code> start();
  // Blocks until the server stops. Returns the listener's error when accepting failed
  // for a reason other than a passing shortage (such as running out of file handles).
  Result<Ok, std::error_code> run();
  // Stops accepting and ends every worker's loop; open connections are dropped, not
  // drained. Safe from any thread, including a handler's, and more than once.
  void stop();
  // A graceful stop: closes the listener (new connections are refused), answers each further
  // request on an open HTTP/1.1 connection with "connection: close" and sends GOAWAY on each
  // HTTP/2 connection that is in use, lets the requests in progress finish, and stops (run()
  // returns) once no connection is busy or when `grace` has passed, whichever comes first.
  // Safe from any thread after start(); a later call changes nothing.
  void drain(std::chrono::milliseconds grace);

  // The bound address (valid after start()): the chosen port when options asked for 0.
  std::uint16_t port() const;
  // The bound address in its usual text form, "127.0.0.1:8080" or "[::1]:8080".
  std::string endpoint_text() const;

  // Connections whose sockets are open now, HTTP/1.1 and HTTP/2 together; never more than
  // ServerOptions::max_connections.
  std::size_t open_connections() const;

  std::size_t worker_count() const;
  // The executor of one worker, for timers and outbound work that should run beside the
  // connections of that worker. A handler finds its own worker's executor through
  // co_await boost::asio::this_coro::executor.
  boost::asio::any_io_executor executor(std::size_t worker) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tollgard::net
