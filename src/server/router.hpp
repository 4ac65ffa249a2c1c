#pragma once
// The gateway's routing table: exact paths, a method filter per path, and the CORS policy
// over every answer. Handlers are supplied by the modules that own them, so the router
// knows nothing of what they do.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_message.hpp"
#include "server/cors_policy.hpp"
#include "server/metrics/labels.hpp"

namespace tollgard::server {

// Which requests the router serves at all (server.allowed_hosts and server.allowed_origins).
// An absent list admits any.
struct Admission {
  std::optional<std::vector<std::string>> allowed_hosts;
  std::optional<std::vector<std::string>> allowed_origins;
};

// Told, on the worker's thread, of a request the router refused before its handler saw it.
using RefusalHook =
    std::function<void(std::size_t worker, metrics::Refusal reason, unsigned status)>;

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

  // Told of each request refused for its host (421), its origin (403) or a body over the limit
  // (413); optional.
  void on_refusal(RefusalHook refused) { refused_ = std::move(refused); }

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
  void refuse(std::size_t worker, metrics::Refusal reason, unsigned status) const;

  std::vector<Route> routes_;  // a handful: a linear scan beats hashing
  std::optional<std::vector<std::string>> allowed_hosts_;
  CorsPolicy cors_;
  RefusalHook refused_;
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
  RefusalHook refused;            // told of the router's refusals; optional
};

// The gateway's ten routes, in this order.
Router make_router(RouteHandlers handlers, Admission admission = {});

// A server handler that routes through `router`, which it keeps alive.
net::Handler as_handler(std::shared_ptr<const Router> router);

}  // namespace tollgard::server
