#pragma once
// Every shard's counters added up at one moment. The model bound is applied again across
// shards: the kNamedModels names met first by any shard keep their name, every other model is
// "other". Names met first stay first, so a named series never turns into "other" later and
// every counter only grows.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/metrics/shard.hpp"

namespace tollgard::server::metrics {

struct Totals {
  std::vector<std::string> models;  // named models; index ShardData::kOtherIndex is "other"
  std::vector<std::string> profiles;
  // Keys as in ShardData, with the indexes of `models` and `profiles`.
  std::unordered_map<std::uint64_t, std::uint64_t> requests;
  std::unordered_map<std::uint64_t, TokenCounts> tokens;
  std::array<std::uint64_t, kFallbackKinds> fallbacks{};
  std::uint64_t streams_cut = 0;
  std::map<RefusalKey, std::uint64_t> refused;
  std::array<LatencyHistogram, kRoutes> first_byte;
  std::array<LatencyHistogram, kRoutes> upstream;
  std::array<LatencyHistogram, kRoutes> added;
  std::map<std::pair<std::uint16_t, std::string>, RateLimitGauge> rate_limits;
  std::vector<Decision> recent;  // newest first, at most kRecentDecisions

  std::string_view model_name(std::uint16_t index) const {
    return index < models.size() ? std::string_view(models[index]) : kOtherModel;
  }
  std::string_view profile_name(std::uint16_t index) const {
    return index < profiles.size() ? std::string_view(profiles[index]) : std::string_view();
  }
};

Totals add_up(const std::vector<ShardData>& shards);

}  // namespace tollgard::server::metrics
