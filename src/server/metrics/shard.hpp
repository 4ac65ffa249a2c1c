#pragma once
// The metrics one worker thread records. Only that worker writes its shard, so the mutex is
// taken by one writer and, now and then, the scrape copying the shard: no lock is shared by
// all workers on the request path. Model names are bounded here (kNamedModels per shard, the
// rest under "other") so that clients naming ever new models cannot grow the shard.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/metrics/labels.hpp"
#include "server/metrics/latency_histogram.hpp"
#include "server/metrics/request_record.hpp"
#include "server/stats/stats.hpp"

namespace tollgard::server::metrics {

// Distinct model names kept per metric; further names are counted as "other".
inline constexpr std::size_t kNamedModels = 200;
inline constexpr std::string_view kOtherModel = "other";
// Routing decisions kept for the dashboard.
inline constexpr std::size_t kRecentDecisions = 50;

struct TokenCounts {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
};

struct RateLimitGauge {
  std::optional<double> remaining;
  std::optional<double> limit;
  std::int64_t read_at = 0;  // steady clock, nanoseconds: the newest reading wins across shards
};

// Counters are kept in plain vectors, so that a scrape copies a shard in a few memcpy-like
// steps and holds its lock only that long; the shard finds an entry through an index of its own.
struct RequestCount {
  std::uint64_t key = 0;
  std::uint64_t count = 0;
};
struct TokenCount {
  std::uint64_t key = 0;
  TokenCounts counts;
};
// A refused request's reason and the status it was answered with.
struct RefusalKey {
  Refusal reason = Refusal::invalid_request;
  unsigned status = 0;

  auto operator<=>(const RefusalKey&) const = default;
};

struct RateLimitEntry {
  std::uint16_t model = 0;
  std::string kind;
  RateLimitGauge gauge;
};

// A shard's counters. Models and profiles are numbered in the order the shard met them; the
// model number kOtherIndex stands for every model past the bound.
struct ShardData {
  static constexpr std::uint16_t kOtherIndex = kNamedModels;

  struct ModelName {
    std::string name;
    std::uint64_t sequence = 0;  // when any shard first met it: orders the bound across shards
  };
  std::vector<ModelName> models;
  std::vector<std::string> profiles;
  // (route, outcome, model, profile) packed, see request_key.
  std::vector<RequestCount> requests;
  // (route, model, profile) packed.
  std::vector<TokenCount> tokens;
  std::array<std::uint64_t, kFallbackKinds> fallbacks{};
  std::uint64_t streams_cut = 0;
  std::map<RefusalKey, std::uint64_t> refused;  // -> requests
  std::array<LatencyHistogram, kRoutes> first_byte;
  std::array<LatencyHistogram, kRoutes> upstream;
  std::array<LatencyHistogram, kRoutes> added;
  std::vector<RateLimitEntry> rate_limits;  // the newest reading per model and kind
  // A ring of the last kRecentDecisions; `recent_next` is where the next one goes.
  std::vector<Decision> recent;
  std::size_t recent_next = 0;
};

std::uint64_t request_key(Route route, Outcome outcome, std::uint16_t model, std::uint16_t profile);
std::uint64_t token_key(Route route, std::uint16_t model, std::uint16_t profile);
struct RequestKeyParts {
  Route route;
  Outcome outcome;
  std::uint16_t model;
  std::uint16_t profile;
};
RequestKeyParts split_request_key(std::uint64_t key);

class Shard {
 public:
  // `sequence` numbers first sightings of model names across every shard; a shard touches it
  // only when it meets a model name for the first time.
  explicit Shard(std::atomic<std::uint64_t>& sequence) : sequence_(sequence) {}

  void record(const RequestRecord& record);
  void record_refusal(Refusal reason, unsigned status);
  ShardData copy() const;

 private:
  std::uint16_t model_index(std::string_view model);
  std::uint16_t profile_index(std::string_view profile);

  std::atomic<std::uint64_t>& sequence_;
  mutable std::mutex mutex_;
  ShardData data_;
  // Lookups into data_, only ever touched by the recording worker under the mutex.
  stats::StringMap<std::uint16_t> model_numbers_;
  stats::StringMap<std::uint16_t> profile_numbers_;
  std::unordered_map<std::uint64_t, std::uint32_t> request_slots_;
  std::unordered_map<std::uint64_t, std::uint32_t> token_slots_;
};

}  // namespace tollgard::server::metrics
