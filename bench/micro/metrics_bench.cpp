// A scrape of a busy gateway: 200 models x 5 key profiles, each pair answered on every route
// with two outcomes, rate-limit gauges per model, spread over two worker shards. The whole
// scrape (copying and adding up the shards, rendering the text, reading /proc) against a
// target of 5 ms, and the recording of one request against the request path's budget.
#include <benchmark/benchmark.h>

#include <string>

#include "server/metrics/metrics.hpp"
#include "server/metrics/request_trace.hpp"

namespace {

using tollgard::server::metrics::Metrics;
using tollgard::server::metrics::RequestTrace;
using tollgard::server::metrics::Route;

void answer(Metrics& metrics, std::size_t worker, Route route, const std::string& model,
            const std::string& profile, unsigned status) {
  RequestTrace trace(metrics.shard(worker), std::chrono::steady_clock::now(), profile);
  trace.upstream_sent(route, model);
  trace.upstream_answered(status,
                          {{"x-ratelimit-remaining-requests", "4999"},
                           {"x-ratelimit-limit-requests", "5000"},
                           {"x-ratelimit-remaining-tokens", "799000"},
                           {"x-ratelimit-limit-tokens", "800000"}},
                          std::chrono::steady_clock::now());
  trace.upstream_done();
  trace.usage(1200, 300);
  trace.answering(status, false);
  trace.delivered();
}

void fill(Metrics& m) {
  for (int model = 0; model < 200; ++model) {
    for (int profile = 0; profile < 5; ++profile) {
      const std::string name = "provider/model-" + std::to_string(model);
      const std::string team = "team-" + std::to_string(profile);
      for (const Route route : {Route::local, Route::remote, Route::bypass}) {
        answer(m, (model + profile) % 2, route, name, team, 200);
        answer(m, (model + profile + 1) % 2, route, name, team, 503);
      }
    }
  }
}

Metrics& busy_metrics() {
  static Metrics metrics(2);
  static const bool filled = (fill(metrics), true);
  (void)filled;
  return metrics;
}

void BM_ScrapeOf200ModelsBy5Profiles(benchmark::State& state) {
  Metrics& metrics = busy_metrics();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = tollgard::server::metrics::render_exposition(
        metrics.totals(), tollgard::server::metrics::sample_process(), metrics.start_time(),
        "0.1.0");
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScrapeOf200ModelsBy5Profiles)->Unit(benchmark::kMillisecond);

void BM_RenderOnly(benchmark::State& state) {
  Metrics& metrics = busy_metrics();
  const auto totals = metrics.totals();
  for (auto _ : state) {
    const std::string text =
        tollgard::server::metrics::render_exposition(totals, {}, std::nullopt, "0.1.0");
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_RenderOnly)->Unit(benchmark::kMillisecond);

// One request recorded into a shard that already knows its model and profile.
void BM_RecordOneRequest(benchmark::State& state) {
  Metrics metrics(1);
  const std::string model = "gpt-4o";
  const std::string profile = "team";
  for (auto _ : state) answer(metrics, 0, Route::remote, model, profile, 200);
}
BENCHMARK(BM_RecordOneRequest);

}  // namespace

namespace {

// The parts of a scrape: adding the shards up, and reading the process's facts from /proc.
void BM_AddUpShards(benchmark::State& state) {
  Metrics& metrics = busy_metrics();
  for (auto _ : state) {
    auto totals = metrics.totals();
    benchmark::DoNotOptimize(totals.requests.size());
  }
}
BENCHMARK(BM_AddUpShards)->Unit(benchmark::kMillisecond);

void BM_SampleProcess(benchmark::State& state) {
  for (auto _ : state) {
    auto sample = tollgard::server::metrics::sample_process();
    benchmark::DoNotOptimize(sample.open_files);
  }
}
BENCHMARK(BM_SampleProcess)->Unit(benchmark::kMillisecond);

}  // namespace
