#pragma once
// The real gateway on a loopback port for end-to-end tests: the full state, router and
// HTTP server built from a configuration, served on 127.0.0.1:0 until the test ends. Before it
// stops, its /stats document is fetched for the test's transcript.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "net/http_message.hpp"
#include "net/server_options.hpp"
#include "server/app_state.hpp"
#include "server/spend/spend_clock.hpp"
#include "support/http1_client.hpp"
#include "support/model_server.hpp"
#include "support/protocol_client.hpp"

namespace tollgard::net {
class HttpServer;
}

namespace tollgard::test {

class Gateway {
 public:
  // `options` sets the server's limits and deadlines; its address, port and worker count are
  // the fixture's own (127.0.0.1, a free port, two workers). `spend_clock` is the time spend
  // accounting reads (empty: the system's).
  explicit Gateway(config::Config config, net::ServerOptions options = {},
                   server::spend::Clock spend_clock = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  std::uint16_t port() const;
  // Connections the server holds open now.
  std::size_t open_connections() const;
  const server::AppState& state() const { return *state_; }

  // One HTTP/1.1 exchange on a new connection.
  Http1Response request(std::string_view method, std::string_view path,
                        const net::Headers& headers = {}, std::string_view body = {});
  // A POST of a chat request body with "content-type: application/json".
  Http1Response chat(std::string_view body, const net::Headers& headers = {});
  // The same over the chosen protocol.
  ClientAnswer request(Protocol protocol, std::string_view method, std::string_view path,
                       const net::Headers& headers = {}, std::string_view body = {});
  ClientAnswer chat(Protocol protocol, std::string_view body, const net::Headers& headers = {});
  // The raw bytes of one request with the given head and body, for streaming tests that read
  // the answer piece by piece.
  static std::string request_bytes(std::string_view method, std::string_view path,
                                   const net::Headers& headers, std::string_view body);

 private:
  std::shared_ptr<const server::AppState> state_;
  std::unique_ptr<net::HttpServer> server_;
};

// A configuration whose local model server and default remote upstream are the given base
// URLs ("http://127.0.0.1:PORT"), with a short whole-request limit for tests.
config::Config gateway_config(const std::string& local_base, const std::string& remote_base);

// A local and a remote model server, and the gateway configuration that points at them.
struct ModelServers {
  ModelServer local;
  ModelServer remote;
  config::Config config() const { return gateway_config(local.base_url(), remote.base_url()); }
};

// A chat request body with one user message.
std::string chat_body(std::string_view model, std::string_view user_text, bool stream = false);

}  // namespace tollgard::test
