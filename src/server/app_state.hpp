#pragma once
// The state every handler shares. The configuration and pipeline are read-only after start-up;
// the counter and the statistics are the only shared mutable data, each behind its own lock,
// besides the metrics, which each worker records into a shard of its own.
// The pipeline is held by pointer so that the request paths, which all see this header, never
// include it: no request reads it.
#include <memory>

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
  // Recorded per worker thread; shared by every copy of the state.
  std::shared_ptr<metrics::Metrics> metrics;
};

}  // namespace tollgard::server
