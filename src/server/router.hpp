#pragma once
// The gateway's routing table: exact paths, a method filter per path, and the CORS policy
// over every answer. Handlers are supplied by the modules that own them, so the router
// knows nothing of what they do.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_message.hpp"

namespace tollgard::server {

// Which methods a path accepts. `get` also accepts HEAD: the GET handler runs and the
// server sends its answer without the body.
enum class MethodFilter { any, get, post };

// Whether a handler uses the request body. A body over the server's limit is answered 413
// before such a handler runs; a handler that ignores the body never sees the limit.
enum class BodyUse { ignored, read };

class Router {
 public:
  // Paths match byte for byte: no trailing-slash variants, no prefixes.
  void add(std::string path, MethodFilter methods, BodyUse body, net::Handler handler);

  // Answers one request. OPTIONS on any path is answered by the CORS policy without
  // reaching a handler; an unknown path is 404 and a refused method 405 with "allow", both
  // with empty bodies. Every answer carries the CORS headers.
  net::awaitable<net::Response> route(net::Request request) const;

  // Told of each request answered 413 for a body over the limit; optional.
  void on_refusal(net::RefusalHook refused) { refused_ = std::move(refused); }

 private:
  struct Route {
    std::string path;
    MethodFilter methods;
    BodyUse body;
    net::Handler handler;
  };
  const Route* find(std::string_view path) const;

  std::vector<Route> routes_;  // a handful: a linear scan beats hashing
  net::RefusalHook refused_;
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
  net::Handler metrics;           // "/metrics", every method
  net::Handler dashboard;         // "/dashboard", GET
  net::Handler dashboard_data;    // "/dashboard/data", GET
  net::RefusalHook refused;       // told of the router's 413 answers; optional
};

// The gateway's ten routes, in this order.
Router make_router(RouteHandlers handlers);

// A server handler that routes through `router`, which it keeps alive.
net::Handler as_handler(std::shared_ptr<const Router> router);

}  // namespace tollgard::server
