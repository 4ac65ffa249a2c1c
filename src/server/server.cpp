#include "server/server.hpp"

#include <cstdio>
#include <cstdlib>

#include "boundary/guard.hpp"
#include "net/http_server.hpp"
#include "pipeline/pipeline.hpp"
#include "server/catalog/models_list.hpp"
#include "server/catalog/ollama_bridge.hpp"
#include "server/chat/chat_entry.hpp"
#include "server/chat_body.hpp"
#include "server/dashboard/dashboard_page.hpp"
#include "server/metrics/metrics_endpoint.hpp"
#include "server/router.hpp"
#include "server/serve.hpp"
#include "server/stats/health_endpoint.hpp"
#include "server/stats/stats_endpoint.hpp"

namespace tollgard::server {
namespace {

net::ClientOptions shared_client_options(const config::Config& config) {
  net::ClientOptions options;
  options.request_timeout = std::chrono::seconds(config.server.upstream_timeout_secs);
  options.max_body_bytes = config.server.max_upstream_body_bytes;
  return options;
}

// A copy of the state for the router: a copy of the configuration with a pipeline of its own,
// sharing the client, the counter and the statistics.
std::shared_ptr<const AppState> router_copy(const AppState& state) {
  auto pipeline = pipeline::Pipeline::create(state.config);
  if (!pipeline) {
    std::fputs("Failed to clone pipeline\n", stderr);
    std::abort();
  }
  return std::make_shared<const AppState>(AppState{
      state.config, std::make_shared<const pipeline::Pipeline>(std::move(pipeline).value()),
      state.boundary_guard, state.http_client, state.requests_processed, state.stats,
      state.metrics});
}

}  // namespace

Result<AppState, error::Error> build_app_state(config::Config config) {
  auto pipeline = pipeline::Pipeline::create(config);
  if (!pipeline) return error::Error(config::ConfigError::validation(pipeline.error()));
  std::shared_ptr<const boundary::Guard> guard;
  if (config.boundary && config.boundary->enabled) {
    auto compiled = boundary::Guard::compile(*config.boundary);
    if (!compiled) return error::Error(std::move(compiled).error());
    guard = std::move(compiled).value();
  }
  auto client = net::HttpClient::create(shared_client_options(config));
  if (!client) return error::Error(config::ConfigError::validation(client.error()));
  return AppState{std::move(config),
                  std::make_shared<const pipeline::Pipeline>(std::move(pipeline).value()),
                  std::move(guard),
                  std::move(client).value(),
                  std::make_shared<stats::RequestCounter>(),
                  std::make_shared<stats::SharedStats>(),
                  std::make_shared<metrics::Metrics>(net::default_worker_count())};
}

namespace {

// Route handlers are free coroutines taking the state by value: a coroutine lambda would reach
// its captures through the closure object, which the frame does not own.
using State = std::shared_ptr<const AppState>;

// A plain function, not a coroutine, so that the chat flow's frame is the only one. The decoded
// request owns its strings: the body it came from is let go before the flow runs.
net::awaitable<net::Response> chat_route(State state, net::Request request) {
  auto decoded = extract_chat_request(request);
  if (!decoded) {
    state->metrics->record_refusal(request.worker, decoded.error().status);
    return net::ready_awaitable(std::move(decoded).error());
  }
  return chat::chat_completions_handler(std::move(state), std::move(request.headers),
                                        std::move(decoded).value(),
                                        {request.worker, request.received_at});
}

net::awaitable<net::Response> models_route(std::shared_ptr<const std::string> list, net::Request) {
  co_return catalog::models_answer(*list);
}

net::awaitable<net::Response> health_route(net::Request) { co_return stats::health_handler(); }

net::awaitable<net::Response> stats_route(State state, net::Request) {
  co_return stats::stats_handler(*state->requests_processed, *state->stats, state->config);
}

net::awaitable<net::Response> metrics_route(State state, net::Request) {
  co_return metrics::metrics_handler(*state->metrics);
}

net::awaitable<net::Response> dashboard_data_route(State state, net::Request) {
  co_return metrics::dashboard_data_handler(*state->metrics);
}

net::awaitable<net::Response> dashboard_route(net::Request) {
  co_return dashboard::dashboard_page_handler();
}

net::awaitable<net::Response> ollama_ps_route(State state, net::Request request) {
  co_return co_await catalog::ollama_ps_handler(std::move(state), std::move(request.headers));
}

net::awaitable<net::Response> ollama_tags_route(State state, net::Request request) {
  co_return co_await catalog::ollama_tags_handler(std::move(state), std::move(request.headers));
}

net::awaitable<net::Response> ollama_show_route(State state, net::Request request) {
  co_return co_await catalog::ollama_show_handler(std::move(state), std::move(request.headers),
                                                  std::move(request.body));
}

// A handler calling `route` with `bound` (the state, or what a route keeps) before the request.
template <class Bound, class Route>
net::Handler bind_first(Bound bound, Route route) {
  return [bound = std::move(bound), route](net::Request request) {
    return route(bound, std::move(request));
  };
}

}  // namespace

net::RefusalHook refusal_hook(const std::shared_ptr<const AppState>& state) {
  return [metrics = state->metrics](std::size_t worker, unsigned status) {
    metrics->record_refusal(worker, status);
  };
}

net::Handler gateway_handler(std::shared_ptr<const AppState> state) {
  RouteHandlers handlers;
  handlers.chat_completions = bind_first(state, chat_route);
  handlers.models = bind_first(
      std::make_shared<const std::string>(catalog::build_models_list(state->config)), models_route);
  handlers.health = health_route;
  handlers.stats = bind_first(state, stats_route);
  handlers.ollama_ps = bind_first(state, ollama_ps_route);
  handlers.ollama_tags = bind_first(state, ollama_tags_route);
  handlers.ollama_show = bind_first(state, ollama_show_route);
  handlers.metrics = bind_first(state, metrics_route);
  handlers.dashboard = dashboard_route;
  handlers.dashboard_data = bind_first(state, dashboard_data_route);
  handlers.refused = refusal_hook(state);
  return as_handler(std::make_shared<const Router>(make_router(std::move(handlers))));
}

Result<Server, error::Error> Server::create(config::Config config) {
  auto address = parse_bind_address(config.server.bind);
  if (!address) return error::Error(std::move(address).error());
  auto state = build_app_state(std::move(config));
  if (!state) return std::move(state).error();
  return Server(std::make_shared<AppState>(std::move(state).value()), std::move(address).value());
}

Result<Ok, error::Error> Server::run() {
  auto served = serve(address_, gateway_handler(router_copy(*state_)), {}, refusal_hook(state_));
  if (served) return Ok{};
  const ServeError& failure = served.error();
  if (failure.kind == ServeError::Kind::bind) return error::Error(failure.code);
  return error::Error::io(failure.message());
}

}  // namespace tollgard::server
