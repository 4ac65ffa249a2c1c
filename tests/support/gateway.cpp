/*
 * Runs a gateway inside the test process and talks to it over real sockets. The constructor builds
 * the shared state first, because both the request handler and the refusal hook are made from it,
 * and then starts the server. Calls without a protocol turn their arguments into HTTP/1.1 bytes
 * and exchange them on a fresh connection, while calls that name a protocol go through the
 * protocol client. The free functions at the end make the configuration and the chat body that
 * such tests start from.
 */
#include "support/gateway.hpp"

#include <gtest/gtest.h>

#include "net/http_server.hpp"
#include "server/server.hpp"
#include "types/json_writer.hpp"

namespace tollgard::test {

// Throws when the state cannot be built or the server cannot start. The destructor does not run in
// that case, so no /stats request goes to a server that never listened.
Gateway::Gateway(config::Config config, net::ServerOptions options,
                 server::spend::Clock spend_clock) {
  auto state = server::build_app_state(std::move(config), nullptr, std::move(spend_clock));
  if (!state) throw std::runtime_error("gateway state: " + state.error().display());
  state_ = std::make_shared<const server::AppState>(std::move(state).value());
  // Assigned after the caller's options arrive, so these three win over whatever the test set.
  // Port 0 makes the system pick a free port, which lets several gateways run at once.
  options.address = "127.0.0.1";
  options.port = 0;
  options.workers = 2;
  server_ = std::make_unique<net::HttpServer>(options, server::gateway_handler(state_),
                                              server::refusal_hook(state_));
  auto started = server_->start();
  if (!started) throw std::runtime_error("gateway start: " + started.error().message());
}

Gateway::~Gateway() {
  // Every test gateway's /stats document reaches the transcript (support/transcript.hpp), so
  // that the check after the run sees it rendered with the test's keys configured.
  try {
    // The answer is not looked at here: the connection appends the bytes it received to the
    // transcript when it is destroyed, at the end of this block and so before the server stops.
    Http1Connection connection(port());
    connection.timeout = std::chrono::seconds(10);
    connection.send(request_bytes("GET", "/stats", {}, {}));
    connection.read_response();
  } catch (const std::exception& e) {
    // An exception leaving a destructor would terminate the whole test run, so the failure is
    // recorded on the test and the server is still stopped.
    ADD_FAILURE() << "the gateway's /stats did not answer: " << e.what();
  }
  server_->stop();
}

std::uint16_t Gateway::port() const { return server_->port(); }

std::size_t Gateway::open_connections() const { return server_->open_connections(); }

std::string Gateway::request_bytes(std::string_view method, std::string_view path,
                                   const net::Headers& headers, std::string_view body) {
  return http1_request(method, path, headers, body);
}

Http1Response Gateway::request(std::string_view method, std::string_view path,
                               const net::Headers& headers, std::string_view body) {
  // An answer to HEAD may carry a content-length without a body, so the reader must be told not to
  // wait for one.
  return http1_exchange(port(), request_bytes(method, path, headers, body), method == "HEAD");
}

Http1Response Gateway::chat(std::string_view body, const net::Headers& headers) {
  net::Headers all = headers;
  // Goes in front of the caller's headers and does not replace a content-type among them; both
  // would be sent.
  all.insert(all.begin(), {"content-type", "application/json"});
  return request("POST", "/v1/chat/completions", all, body);
}

ClientAnswer Gateway::request(Protocol protocol, std::string_view method, std::string_view path,
                              const net::Headers& headers, std::string_view body) {
  return exchange(protocol, port(),
                  {std::string(method), std::string(path), headers, std::string(body)});
}

ClientAnswer Gateway::chat(Protocol protocol, std::string_view body, const net::Headers& headers) {
  net::Headers all = headers;
  all.insert(all.begin(), {"content-type", "application/json"});
  return request(protocol, "POST", "/v1/chat/completions", all, body);
}

config::Config gateway_config(const std::string& local_base, const std::string& remote_base) {
  config::Config config;
  config.llm.endpoint = local_base + "/v1/chat/completions";
  config.server.upstream_url = remote_base + "/v1";
  config.server.upstream_timeout_secs = 10;
  return config;
}

std::string chat_body(std::string_view model, std::string_view user_text, bool stream) {
  std::string body;
  types::JsonWriter w(body);
  w.begin_object();
  w.key("model");
  w.string(model);
  w.key("messages");
  w.begin_array();
  w.begin_object();
  w.key("role");
  w.string("user");
  w.key("content");
  w.string(user_text);
  w.end_object();
  w.end_array();
  // When `stream` is false the key is left out, not written as false.
  if (stream) {
    w.key("stream");
    w.boolean(true);
  }
  w.end_object();
  return body;
}

}  // namespace tollgard::test
