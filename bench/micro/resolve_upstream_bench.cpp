// resolve_upstream runs before every remote attempt; it should stay far below the cost of
// the request it routes.
#include <benchmark/benchmark.h>

#include <string>

#include "config/config.hpp"

namespace {

using tollgard::config::ApiKeyProfile;
using tollgard::config::Config;
using tollgard::config::UpstreamConfig;

// 20 upstreams with 5 models each and 10 profiles chaining 3 upstreams: a generous setup.
Config busy_config() {
  Config config;
  for (int u = 0; u < 20; ++u) {
    UpstreamConfig upstream{"upstream-" + std::to_string(u),
                            "https://u" + std::to_string(u) + ".test/v1",
                            "key",
                            "agent",
                            {}};
    for (int m = 0; m < 5; ++m) upstream.models.push_back("model-" + std::to_string(u * 5 + m));
    config.upstreams.push_back(std::move(upstream));
  }
  for (int p = 0; p < 10; ++p) {
    config.api_key_profiles.push_back(
        {"profile-" + std::to_string(p),
         "client-key-" + std::to_string(p),
         {"upstream-" + std::to_string(19 - p), "upstream-" + std::to_string(p), "upstream-0"},
         false});
  }
  return config;
}

void BM_ResolveUpstreamByModel(benchmark::State& state) {
  const Config config = busy_config();
  for (auto _ : state) {
    benchmark::DoNotOptimize(config.resolve_upstream("model-97", std::nullopt));
  }
}
BENCHMARK(BM_ResolveUpstreamByModel);

void BM_ResolveUpstreamByProfile(benchmark::State& state) {
  const Config config = busy_config();
  for (auto _ : state) {
    benchmark::DoNotOptimize(config.resolve_upstream("model-42", std::string_view("client-key-9")));
  }
}
BENCHMARK(BM_ResolveUpstreamByProfile);

void BM_ResolveUpstreamDefault(benchmark::State& state) {
  const Config config;
  for (auto _ : state) {
    benchmark::DoNotOptimize(config.resolve_upstream("gpt-4o", std::nullopt));
  }
}
BENCHMARK(BM_ResolveUpstreamDefault);

}  // namespace
