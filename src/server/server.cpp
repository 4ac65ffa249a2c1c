#include "server/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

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
#include "server/spend/ledger.hpp"
#include "server/stats/health_endpoint.hpp"
#include "server/stats/stats_endpoint.hpp"
#include "util/quoted_form.hpp"

namespace tollgard::server {
namespace {

net::ClientOptions shared_client_options(const config::Config& config) {
  net::ClientOptions options;
  options.request_timeout = std::chrono::seconds(config.server.upstream_timeout_secs);
  options.max_body_bytes = config.server.max_upstream_body_bytes;
  if (config.server.ca_file) options.ca_file = config.server.ca_file->text;
  return options;
}

// A copy of the state for the router: a copy of the configuration with a pipeline of its own,
// sharing the client, the counter, the statistics and the spend ledger.
std::shared_ptr<const AppState> router_copy(const AppState& state) {
  auto pipeline = pipeline::Pipeline::create(state.config);
  if (!pipeline) {
    std::fputs("Failed to clone pipeline\n", stderr);
    std::abort();
  }
  return std::make_shared<const AppState>(AppState{
      state.config, std::make_shared<const pipeline::Pipeline>(std::move(pipeline).value()),
      state.boundary_guard, state.http_client, state.requests_processed, state.stats,
      state.models_list, state.spend, state.metrics});
}

// The ledger a state counts with: the running one after a reload (the spend section and the
// limits it was opened with stay until a restart), else a new one when accounting is configured.
Result<std::shared_ptr<spend::Ledger>, error::Error> ledger_for(const config::Config& config,
                                                                const AppState* previous,
                                                                spend::Clock clock) {
  if (previous != nullptr) return previous->spend;
  if (!config.spend_enabled()) return std::shared_ptr<spend::Ledger>();
  auto opened = spend::Ledger::open(config, std::move(clock));
  if (!opened) return error::Error::io(std::move(opened).error());
  return std::move(opened).value();
}

}  // namespace

Result<AppState, error::Error> build_app_state(config::Config config, const AppState* previous,
                                               spend::Clock spend_clock) {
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
  auto models_list = catalog::build_models_list(config);
  auto ledger = ledger_for(config, previous, std::move(spend_clock));
  if (!ledger) return std::move(ledger).error();
  return AppState{std::move(config),
                  std::make_shared<const pipeline::Pipeline>(std::move(pipeline).value()),
                  std::move(guard),
                  std::move(client).value(),
                  previous != nullptr ? previous->requests_processed
                                      : std::make_shared<stats::RequestCounter>(),
                  previous != nullptr ? previous->stats : std::make_shared<stats::SharedStats>(),
                  std::move(models_list),
                  std::move(ledger).value(),
                  previous != nullptr
                      ? previous->metrics
                      : std::make_shared<metrics::Metrics>(net::default_worker_count())};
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
    state->metrics->record_refusal(request.worker, metrics::Refusal::invalid_request,
                                   decoded.error().status);
    return net::ready_awaitable(std::move(decoded).error());
  }
  return chat::chat_completions_handler(std::move(state), std::move(request.headers),
                                        std::move(decoded).value(),
                                        {request.worker, request.received_at});
}

net::awaitable<net::Response> models_route(State state, net::Request) {
  co_return catalog::models_answer(state->models_list);
}

net::awaitable<net::Response> health_route(net::Request) { co_return stats::health_handler(); }

net::awaitable<net::Response> stats_route(State state, net::Request) {
  co_return stats::stats_handler(*state->requests_processed, *state->stats, state->config,
                                 state->spend.get());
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

// A handler calling `route` with the state current when the request arrives: the one place where
// a request takes its state, which it keeps to its end.
template <class Route>
net::Handler with_current_state(std::shared_ptr<const CurrentState> current, Route route) {
  return [current = std::move(current), route](net::Request request) {
    return route(current->get(), std::move(request));
  };
}

}  // namespace

net::RefusalHook refusal_hook(const std::shared_ptr<const AppState>& state) {
  // The server refuses only a head over its limit before a handler sees the request.
  return [counts = state->metrics](std::size_t worker, unsigned status) {
    counts->record_refusal(worker, metrics::Refusal::header_too_large, status);
  };
}

net::Handler gateway_handler(std::shared_ptr<const CurrentState> current) {
  RouteHandlers handlers;
  handlers.chat_completions = with_current_state(current, chat_route);
  handlers.models = with_current_state(current, models_route);
  handlers.health = health_route;
  handlers.stats = with_current_state(current, stats_route);
  handlers.ollama_ps = with_current_state(current, ollama_ps_route);
  handlers.ollama_tags = with_current_state(current, ollama_tags_route);
  handlers.ollama_show = with_current_state(current, ollama_show_route);
  handlers.metrics = with_current_state(current, metrics_route);
  handlers.dashboard = dashboard_route;
  handlers.dashboard_data = with_current_state(current, dashboard_data_route);
  // The metrics belong to the process: every state a reload builds shares these.
  handlers.refused = [counts = current->get()->metrics](std::size_t worker, metrics::Refusal reason,
                                                        unsigned status) {
    counts->record_refusal(worker, reason, status);
  };
  // Judged before any handler, so taken from the state the server started with; a reload keeps
  // them (Server::reload).
  const auto& server = current->get()->config.server;
  Admission admission{server.allowed_hosts, server.allowed_origins};
  return as_handler(
      std::make_shared<const Router>(make_router(std::move(handlers), std::move(admission))));
}

net::Handler gateway_handler(std::shared_ptr<const AppState> state) {
  return gateway_handler(std::make_shared<const CurrentState>(std::move(state)));
}

Server::Server(std::shared_ptr<CurrentState> current, BindAddress address)
    : current_(std::move(current)), address_(std::move(address)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

Result<Server, error::Error> Server::create(config::Config config) {
  auto address = parse_bind_address(config.server.bind);
  if (!address) return error::Error(std::move(address).error());
  auto state = build_app_state(std::move(config));
  if (!state) return std::move(state).error();
  return Server(
      std::make_shared<CurrentState>(std::make_shared<const AppState>(std::move(state).value())),
      std::move(address).value());
}

namespace {

error::Error to_error(const ServeError& failure) {
  if (failure.kind == ServeError::Kind::bind) return error::Error(failure.code);
  return error::Error::io(failure.message());
}

}  // namespace

Result<Ok, error::Error> Server::start() {
  current_->set(router_copy(*current_->get()));
  auto started =
      start_serving(address_, gateway_handler(current_), {}, refusal_hook(current_->get()));
  if (!started) return to_error(started.error());
  http_ = std::move(started).value();
  return Ok{};
}

Result<Ok, error::Error> Server::wait() {
  if (auto served = serve_until_stopped(*http_); !served) return to_error(served.error());
  return Ok{};
}

Result<Ok, error::Error> Server::run() {
  if (auto started = start(); !started) return started;
  return wait();
}

void Server::drain() {
  // Bounded so that the deadline stays representable: ten years is as good as for ever.
  constexpr std::uint64_t kLongestGrace = 10ull * 365 * 24 * 3600;
  const std::uint64_t grace =
      std::min(current_->get()->config.server.shutdown_grace_secs, kLongestGrace);
  http_->drain(std::chrono::seconds(grace));
}

namespace {

// The limits of the first profile of a name, as authentication finds it.
std::optional<config::LimitsConfig> limits_of(const config::Config& config, std::string_view name) {
  for (const config::ApiKeyProfile& profile : config.api_key_profiles) {
    if (profile.name == name) return profile.limits;
  }
  return std::nullopt;
}

// The limits of each profile name (its first profile's), in name order.
std::map<std::string, std::optional<config::LimitsConfig>> profile_limits(
    const config::Config& config) {
  std::map<std::string, std::optional<config::LimitsConfig>> out;
  for (const config::ApiKeyProfile& profile : config.api_key_profiles) {
    out.emplace(profile.name, profile.limits);  // a later profile of the same name is not used
  }
  std::erase_if(out, [](const auto& entry) { return !entry.second; });
  return out;
}

}  // namespace

Result<std::vector<std::string>, error::Error> Server::reload(config::Config config) {
  const auto running = current_->get();
  // The settings a running server cannot change keep their running values.
  std::vector<std::string> kept;
  if (config.server.bind != running->config.server.bind) {
    kept.push_back(fmt::format("server.bind {} needs a restart, still serving on {}",
                               quoted_form(config.server.bind),
                               http_ ? http_->endpoint_text() : address_.to_string()));
    config.server.bind = running->config.server.bind;
  }
  if (config.logging.file != running->config.logging.file) {
    kept.push_back(fmt::format("logging.file {} needs a restart",
                               quoted_form(config.logging.file.value_or("null"))));
    config.logging.file = running->config.logging.file;
  }
  if (config.server.allowed_hosts != running->config.server.allowed_hosts) {
    kept.push_back("server.allowed_hosts needs a restart");
    config.server.allowed_hosts = running->config.server.allowed_hosts;
  }
  if (config.server.allowed_origins != running->config.server.allowed_origins) {
    kept.push_back("server.allowed_origins needs a restart");
    config.server.allowed_origins = running->config.server.allowed_origins;
  }
  // The ledger carries on with the spend section and the limits it was opened with.
  if (config.spend != running->config.spend || config.limits != running->config.limits ||
      profile_limits(config) != profile_limits(running->config)) {
    kept.push_back("spend and limits need a restart");
    config.spend = running->config.spend;
    config.limits = running->config.limits;
    for (config::ApiKeyProfile& profile : config.api_key_profiles) {
      profile.limits = limits_of(running->config, profile.name);
    }
  }
  if (config.spend_enabled() != static_cast<bool>(running->spend)) {
    kept.push_back(running->spend ? "spend accounting stops at a restart"
                                  : "spend accounting starts at a restart");
  }
  auto state = build_app_state(std::move(config), running.get());
  if (!state) return std::move(state).error();
  current_->set(std::make_shared<const AppState>(std::move(state).value()));
  return kept;
}

}  // namespace tollgard::server
