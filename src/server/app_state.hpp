#pragma once
// The state every handler shares: one configuration and what is derived from it, and the
// counters. The configuration and what is derived from it are read-only; a reload builds a new
// AppState (server/current_state.hpp) that shares the counter, the statistics, the spend ledger
// and the metrics with the old one, so that they carry on. The first three are shared mutable
// data, each behind its own lock; the metrics are recorded by each worker into a shard of its
// own. The pipeline is held by pointer so that the request paths, which all see this header,
// never include it: no request reads it.
#include <memory>
#include <string>

#include "config/config.hpp"
#include "net/http_client.hpp"
#include "server/stats/request_counter.hpp"
#include "server/stats/shared_stats.hpp"

namespace tollgard::pipeline {
struct Pipeline;
}
namespace tollgard::boundary {
class Guard;
}
namespace tollgard::server::spend {
class Ledger;
}
namespace tollgard::server::metrics {
class Metrics;
}

namespace tollgard::server {

struct AppState {
  config::Config config;
  std::shared_ptr<const pipeline::Pipeline> pipeline;
  // Compiled from the `boundary` section; null when the guard is off.
  std::shared_ptr<const boundary::Guard> boundary_guard;
  std::shared_ptr<const net::HttpClient> http_client;
  std::shared_ptr<stats::RequestCounter> requests_processed;
  std::shared_ptr<stats::SharedStats> stats;
  // The /v1/models answer's list, built from the configuration.
  std::string models_list;
  // Spend accounting and limits; null when no spend section, price or limit is configured.
  std::shared_ptr<spend::Ledger> spend;
  // Recorded per worker thread; belongs to the process, so every state a reload builds shares
  // the one it replaces.
  std::shared_ptr<metrics::Metrics> metrics;
};

}  // namespace tollgard::server
