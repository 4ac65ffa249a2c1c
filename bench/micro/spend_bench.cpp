// The costs spend accounting adds to a request: the limit check of a request that a limit map
// counts (in memory, as with the memory and SQLite stores), and counting its answer (totals and
// counters in memory; with SQLite also the writer's map, which the disk never holds up).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/config.hpp"
#include "server/spend/ledger.hpp"

namespace {

using tollgard::server::spend::Attempt;
using tollgard::server::spend::Ledger;
using tollgard::server::spend::Traffic;

// A global and a profile map with limits no run reaches.
tollgard::config::Config limited(std::optional<std::string> sqlite_path) {
  tollgard::config::Config config;
  tollgard::config::LimitsConfig limits;
  limits.requests_per_minute = 1000000000000;
  limits.tokens_per_day = 1000000000000;
  limits.cost_per_day = tollgard::config::MicroUnits{1000000000000};
  config.limits = limits;
  config.api_key_profiles = {{"workstation", "key", {}, false, std::nullopt, limits}};
  if (sqlite_path) {
    config.spend = tollgard::config::SpendConfig{};
    config.spend->store = {tollgard::config::SpendStore::Kind::sqlite, *sqlite_path};
  }
  return config;
}

void BM_limit_check(benchmark::State& state) {
  auto ledger = Ledger::open(limited(std::nullopt), {}).value();
  const std::string profile = "workstation";
  for (auto _ : state) benchmark::DoNotOptimize(ledger->decide_now(profile, Attempt::remote));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_limit_check);

void record_answers(benchmark::State& state, std::optional<std::string> sqlite_path) {
  auto ledger = Ledger::open(limited(std::move(sqlite_path)), {}).value();
  const std::string profile = "workstation";
  const std::string model = "gpt-4o-mini-2024-07-18";
  for (auto _ : state) {
    ledger->record({profile, model, Traffic::remote, {150000, 600000}, 1, 1200, 340});
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_record_answer_memory(benchmark::State& state) { record_answers(state, std::nullopt); }
BENCHMARK(BM_record_answer_memory);

void BM_record_answer_sqlite(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tollgard-spend-bench-" + std::to_string(::getpid()));
  record_answers(state, (dir / "spend.sqlite3").string());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_record_answer_sqlite);

}  // namespace
