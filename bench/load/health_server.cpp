// A load-test target: the gateway's HTTP server and router answering GET /health with a
// small JSON document. Prints the bound port on standard output, then serves until killed.
// Usage: tollgard_health_server [workers] [port]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "net/http_server.hpp"
#include "server/router.hpp"

namespace {

tollgard::net::awaitable<tollgard::net::Response> health(tollgard::net::Request) {
  tollgard::net::Response response;
  response.headers.push_back({"content-type", "application/json"});
  response.body = std::string(R"({"status":"ok","version":"0.1.0"})");
  co_return response;
}

tollgard::net::awaitable<tollgard::net::Response> not_served(tollgard::net::Request) {
  tollgard::net::Response response;
  response.status = 503;
  co_return response;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tollgard;
  net::ServerOptions options;
  options.workers = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 1;
  options.port = argc > 2 ? static_cast<std::uint16_t>(std::atoi(argv[2])) : 0;
  server::RouteHandlers handlers{not_served, not_served, health,    not_served,
                                 not_served, not_served, not_served};
  net::HttpServer http(options, server::as_handler(std::make_shared<const server::Router>(
                                    server::make_router(std::move(handlers)))));
  if (auto started = http.start(); !started) {
    std::fprintf(stderr, "bind failed: %s\n", started.error().message().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(http.port()));
  std::fflush(stdout);
  return http.run().ok() ? 0 : 1;
}
