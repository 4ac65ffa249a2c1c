/*
 * Takes each request down a fixed ladder of checks (host, origin, OPTIONS, path, method, body
 * size) and runs the route's handler only when none of them has answered. Routes and the refusal
 * hook are set while the router is being built; as_handler then shares it as const, so serving
 * only reads the table. The branches all meet at one exit that adds the CORS headers, using an
 * origin worked out before the request is moved away.
 */
#include "server/router.hpp"

#include <algorithm>

#include "error/error.hpp"
#include "server/text_response.hpp"
#include "util/authority.hpp"
#include "util/log.hpp"

namespace tollgard::server {

namespace {

bool accepts(MethodFilter methods, std::string_view method) {
  switch (methods) {
    case MethodFilter::any:
      return true;
    case MethodFilter::get:
      return method == "GET" || method == "HEAD";
    case MethodFilter::post:
      return method == "POST";
  }
  return false;
}

std::string_view allow_text(MethodFilter methods) {
  switch (methods) {
    case MethodFilter::get:
      return "GET,HEAD";
    case MethodFilter::post:
      return "POST";
    case MethodFilter::any:
      break;
  }
  return "GET,HEAD,POST,PUT,DELETE,PATCH,OPTIONS";
}

net::Response empty_answer(unsigned status) {
  net::Response response;
  response.status = status;
  return response;
}

// Whether a parsed host matches an allowed_hosts entry: the same host, and the same port when
// the entry names one.
bool matches(const Authority& host, std::string_view entry) {
  // An entry without a port accepts the host on any port. One that names port 8443 refuses a host
  // that gives no port, because an empty optional never equals a set one. An entry that does not
  // parse matches nothing.
  const auto allowed = parse_authority(entry);
  return allowed && same_host(allowed->host, host.host) &&
         (!allowed->port || allowed->port == host.port);
}

net::Response misdirected(std::string_view host) {
  log::warn(log::kServerTarget, "Refused request for host {} (not in server.allowed_hosts)", host);
  return error::error_response(421, "HOST_NOT_ALLOWED", "Host not allowed: " + std::string(host));
}

}  // namespace

Router::Router(Admission admission)
    : allowed_hosts_(std::move(admission.allowed_hosts)),
      cors_(std::move(admission.allowed_origins)) {}

std::optional<std::string_view> Router::refused_host(const net::Request& request) const {
  // An absent list and an empty one differ: absent admits every host, while an empty list refuses
  // every request, since none_of over no entries is true.
  if (!allowed_hosts_) return std::nullopt;
  bool named = false;
  for (const auto& header : request.headers) {
    // Compared byte for byte, so this relies on field names being in lower case. The loop goes on
    // after a good host: a second "host" field that is not allowed still refuses the request.
    if (header.name != "host") continue;
    named = true;
    const auto host = parse_authority(header.value);
    if (!host || std::none_of(allowed_hosts_->begin(), allowed_hosts_->end(),
                              [&](const std::string& entry) { return matches(*host, entry); })) {
      // A view into the request's own header, valid only until the request is moved or destroyed;
      // route copies it into the answer before that.
      return std::string_view(header.value);
    }
  }
  // An empty view still counts as a refusal; only nullopt lets the request through.
  if (!named) return std::string_view();
  return std::nullopt;
}

void Router::refuse(std::size_t worker, metrics::Refusal reason, unsigned status) const {
  // Calling an empty std::function throws, so this test is what makes the hook optional.
  if (refused_) refused_(worker, reason, status);
}

void Router::add(std::string path, MethodFilter methods, BodyUse body, net::Handler handler) {
  routes_.push_back({std::move(path), methods, body, std::move(handler)});
}

const Router::Route* Router::find(std::string_view path) const {
  const auto it = std::find_if(routes_.begin(), routes_.end(),
                               [path](const Route& route) { return route.path == path; });
  // Points into routes_, so a later add may invalidate it. If a path was added twice, the first
  // entry wins.
  return it == routes_.end() ? nullptr : &*it;
}

net::awaitable<net::Response> Router::route(net::Request request) const {
  // Taken before the handler takes the request.
  std::optional<std::string> allow_origin = cors_.allow_origin(request);
  net::Response response;
  const Route* route = find(request.path);
  if (const auto host = refused_host(request)) {
    response = misdirected(*host);
    refuse(request.worker, metrics::Refusal::host_not_allowed, response.status);
  } else if (!cors_.admits(request)) {
    response = cors_.refusal(request);
    refuse(request.worker, metrics::Refusal::origin_not_allowed, response.status);
  } else if (request.method == "OPTIONS") {
    response = cors_preflight_response();
  } else if (route == nullptr) {
    // Neither this answer nor the 405 below is reported to the refusal hook.
    response = empty_answer(404);
  } else if (!accepts(route->methods, request.method)) {
    response = empty_answer(405);
    // For example, POST to "/ollama/ps" gets 405 with "allow: GET,HEAD".
    response.headers.push_back({"allow", std::string(allow_text(route->methods))});
  } else if (route->body == BodyUse::read && request.body_too_large) {
    response = body_too_large_response();
    refuse(request.worker, metrics::Refusal::body_too_large, response.status);
  } else {
    // Moves the request away, so nothing after this line may read it; the route pointer stays good
    // because it refers to the table.
    response = co_await route->handler(std::move(request));
  }
  add_cors_headers(response, std::move(allow_origin));
  co_return response;
}

Router make_router(RouteHandlers handlers, Admission admission) {
  Router router(std::move(admission));
  // The order of these calls does not affect matching: paths are distinct and compared whole, so
  // "/dashboard" cannot catch "/dashboard/data".
  router.add("/v1/chat/completions", MethodFilter::any, BodyUse::read,
             std::move(handlers.chat_completions));
  router.add("/v1/models", MethodFilter::any, BodyUse::ignored, std::move(handlers.models));
  router.add("/health", MethodFilter::any, BodyUse::ignored, std::move(handlers.health));
  router.add("/stats", MethodFilter::any, BodyUse::ignored, std::move(handlers.stats));
  router.add("/ollama/ps", MethodFilter::get, BodyUse::ignored, std::move(handlers.ollama_ps));
  router.add("/ollama/tags", MethodFilter::get, BodyUse::ignored, std::move(handlers.ollama_tags));
  router.add("/ollama/show", MethodFilter::post, BodyUse::read, std::move(handlers.ollama_show));
  router.add("/metrics", MethodFilter::any, BodyUse::ignored, std::move(handlers.metrics));
  router.add("/dashboard", MethodFilter::get, BodyUse::ignored, std::move(handlers.dashboard));
  router.add("/dashboard/data", MethodFilter::get, BodyUse::ignored,
             std::move(handlers.dashboard_data));
  router.on_refusal(std::move(handlers.refused));
  return router;
}

net::Handler as_handler(std::shared_ptr<const Router> router) {
  // The coroutine started here reaches the router only through `this`, so this closure, which owns
  // a share of it, has to outlive the answers in progress.
  return [router = std::move(router)](net::Request request) {
    return router->route(std::move(request));
  };
}

}  // namespace tollgard::server
