#pragma once
// The gateway's routing table: exact paths, a method filter per path, and the CORS policy
// over every answer. Handlers are supplied by the modules that own them, so the router
// knows nothing of what they do.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_message.hpp"
#include "server/cors_policy.hpp"

namespace tollgard::server {

// Which requests the router serves at all (server.allowed_hosts and server.allowed_origins).
// An absent list admits any.
struct Admission {
  std::optional<std::vector<std::string>> allowed_hosts;
  std::optional<std::vector<std::string>> allowed_origins;
};

// Which methods a path accepts. `get` also accepts HEAD: the GET handler runs and the
// server sends its answer without the body.
enum class MethodFilter { any, get, post };

// Whether a handler uses the request body. A body over the server's limit is answered 413
// before such a handler runs; a handler that ignores the body never sees the limit.
enum class BodyUse { ignored, read };

class Router {
 public:
  explicit Router(Admission admission = {});

  // Paths match byte for byte: no trailing-slash variants, no prefixes.
  void add(std::string path, MethodFilter methods, BodyUse body, net::Handler handler);

  // Answers one request. A host that is not allowed is answered 421 and an origin that is not
  // allowed 403 (both with the gateway's JSON error) before anything else; OPTIONS on any path
  // is answered by the CORS policy without reaching a handler; an unknown path is 404 and a
  // refused method 405 with "allow", both with empty bodies. Every answer carries the CORS
  // headers.
  net::awaitable<net::Response> route(net::Request request) const;

 private:
  struct Route {
    std::string path;
    MethodFilter methods;
    BodyUse body;
    net::Handler handler;
  };
  const Route* find(std::string_view path) const;
  // The host the request is refused for, when allowed_hosts is set: the first "host" field
  // (HTTP/1.1 Host, HTTP/2 :authority, a Host beside it) that names no allowed host, or empty
  // text when it has none. Absent when the request may be served.
  std::optional<std::string_view> refused_host(const net::Request& request) const;

  std::vector<Route> routes_;  // a handful: a linear scan beats hashing
  std::optional<std::vector<std::string>> allowed_hosts_;
  CorsPolicy cors_;
};

// The gateway's handlers, one per route.
struct RouteHandlers {
  net::Handler chat_completions;  // "/v1/chat/completions", every method, reads the body
  net::Handler models;            // "/v1/models", every method
  net::Handler health;            // "/health", every method
  net::Handler stats;             // "/stats", every method
  net::Handler ollama_ps;         // "/ollama/ps", GET
  net::Handler ollama_tags;       // "/ollama/tags", GET
  net::Handler ollama_show;       // "/ollama/show", POST, reads the body
};

// The gateway's seven routes, in this order.
Router make_router(RouteHandlers handlers, Admission admission = {});

// A server handler that routes through `router`, which it keeps alive.
net::Handler as_handler(std::shared_ptr<const Router> router);

}  // namespace tollgard::server
