// The costs the statistics add to a request (one short locked update) and the /stats and
// /v1/models documents.
#include <benchmark/benchmark.h>

#include <string>

#include "config/config.hpp"
#include "server/catalog/models_list.hpp"
#include "server/stats/shared_stats.hpp"
#include "server/stats/stats_endpoint.hpp"

namespace {

using tollgard::server::stats::SharedStats;
using tollgard::server::stats::Stats;

const tollgard::net::Headers kUpstreamHeaders{
    {"content-type", "application/json"},       {"x-request-id", "req_0123456789abcdef"},
    {"x-ratelimit-limit-requests", "10000"},    {"x-ratelimit-limit-tokens", "2000000"},
    {"x-ratelimit-remaining-requests", "9999"}, {"x-ratelimit-remaining-tokens", "1999000"},
    {"x-ratelimit-reset-requests", "6ms"},      {"x-ratelimit-reset-tokens", "30ms"},
};

// A remote answer as the non-streaming flow records it: one locked update with the counts and
// the rate-limit headers, for a model and profile seen before.
void BM_record_remote_answer(benchmark::State& state) {
  SharedStats shared;
  const std::string model = "gpt-4o-mini-2024-07-18";
  const std::string profile = "workstation";
  for (auto _ : state) {
    shared.record([&](Stats& s) {
      s.record_remote(model, profile, 1200, 340);
      s.record_rate_limits(model, kUpstreamHeaders);
    });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_record_remote_answer);

void BM_record_stream_start(benchmark::State& state) {
  SharedStats shared;
  const std::string model = "gpt-4o-mini-2024-07-18";
  for (auto _ : state) {
    shared.record([&](Stats& s) { s.record_stream(model, std::nullopt); });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_record_stream_start);

tollgard::config::Config config_with_upstreams(int upstreams, int models_each) {
  tollgard::config::Config config;
  for (int u = 0; u < upstreams; ++u) {
    tollgard::config::UpstreamConfig upstream;
    upstream.name = "provider-" + std::to_string(u);
    upstream.url = "https://provider-" + std::to_string(u) + ".example/v1";
    upstream.api_key = "sk-test";
    for (int m = 0; m < models_each; ++m) {
      upstream.models.push_back("model-" + std::to_string(u) + "-" + std::to_string(m));
    }
    config.upstreams.push_back(std::move(upstream));
  }
  return config;
}

// /stats after traffic for 50 models and 10 profiles: the copy under the read lock, then the
// rendering.
void BM_stats_snapshot_and_render(benchmark::State& state) {
  SharedStats shared;
  for (int m = 0; m < 50; ++m) {
    shared.record([&](Stats& s) {
      const std::string model = "model-" + std::to_string(m);
      s.record_remote(model, "profile-" + std::to_string(m % 10), 100, 20);
      s.record_rate_limits(model, kUpstreamHeaders);
    });
  }
  const auto config = config_with_upstreams(4, 10);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const Stats snapshot = shared.snapshot();
    const std::string body = tollgard::server::stats::render_stats(snapshot, 50, config);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_stats_snapshot_and_render);

void BM_models_list(benchmark::State& state) {
  const auto config = config_with_upstreams(4, 10);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string body = tollgard::server::catalog::build_models_list(config);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_models_list);

}  // namespace
