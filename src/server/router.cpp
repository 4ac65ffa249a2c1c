#include "server/router.hpp"

#include <algorithm>

#include "server/cors_policy.hpp"
#include "server/text_response.hpp"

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

}  // namespace

void Router::add(std::string path, MethodFilter methods, BodyUse body, net::Handler handler) {
  routes_.push_back({std::move(path), methods, body, std::move(handler)});
}

const Router::Route* Router::find(std::string_view path) const {
  const auto it = std::find_if(routes_.begin(), routes_.end(),
                               [path](const Route& route) { return route.path == path; });
  return it == routes_.end() ? nullptr : &*it;
}

net::awaitable<net::Response> Router::route(net::Request request) const {
  if (request.method == "OPTIONS") co_return cors_preflight_response();

  net::Response response;
  const Route* route = find(request.path);
  if (route == nullptr) {
    response = empty_answer(404);
  } else if (!accepts(route->methods, request.method)) {
    response = empty_answer(405);
    response.headers.push_back({"allow", std::string(allow_text(route->methods))});
  } else if (route->body == BodyUse::read && request.body_too_large) {
    if (refused_) refused_(request.worker, 413);
    response = body_too_large_response();
  } else {
    response = co_await route->handler(std::move(request));
  }
  add_cors_headers(response);
  co_return response;
}

Router make_router(RouteHandlers handlers) {
  Router router;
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
  return [router = std::move(router)](net::Request request) {
    return router->route(std::move(request));
  };
}

}  // namespace tollgard::server
