/*
 * Merges the copies of all shards into one Totals. Each shard numbers models and profiles in its
 * own order, so the same number can mean different names in two shards. The merge therefore first
 * settles common lists of names, then translates every packed key from the shard's numbers to the
 * common ones, and only then adds. Counters and histograms are summed, rate-limit gauges keep the
 * newest reading, and recent decisions are pooled, sorted and cut.
 */
#include "server/metrics/totals.hpp"

#include <algorithm>
#include <unordered_map>

namespace tollgard::server::metrics {
namespace {

// The named models across shards: the kNamedModels met first, in that order.
std::vector<std::string> named_models(const std::vector<ShardData>& shards) {
  // The views point into the shards' strings, which must stay unchanged until the names are copied
  // out at the end.
  std::unordered_map<std::string_view, std::uint64_t> first_met;
  for (const ShardData& shard : shards) {
    for (const auto& model : shard.models) {
      auto [it, inserted] = first_met.emplace(model.name, model.sequence);
      // A model's place is its earliest sighting: met at 7 by one shard and at 3 by another, it
      // ranks as 3.
      if (!inserted) it->second = std::min(it->second, model.sequence);
    }
  }
  std::vector<std::pair<std::uint64_t, std::string_view>> order;
  order.reserve(first_met.size());
  for (const auto& [name, sequence] : first_met) order.emplace_back(sequence, name);
  std::sort(order.begin(), order.end());
  if (order.size() > kNamedModels) order.resize(kNamedModels);
  std::vector<std::string> names;
  names.reserve(order.size());
  for (const auto& entry : order) names.emplace_back(entry.second);
  return names;
}

// The keys are views into `names`, so the list must outlive the map and stay unchanged while it is
// in use.
template <class Names>
std::unordered_map<std::string_view, std::uint16_t> numbering(const Names& names) {
  std::unordered_map<std::string_view, std::uint16_t> numbers;
  for (std::size_t i = 0; i < names.size(); ++i) {
    numbers.emplace(names[i], static_cast<std::uint16_t>(i));
  }
  return numbers;
}

}  // namespace

Totals add_up(const std::vector<ShardData>& shards) {
  Totals totals;
  totals.models = named_models(shards);
  for (const ShardData& shard : shards) {
    for (const auto& profile : shard.profiles) {
      if (std::find(totals.profiles.begin(), totals.profiles.end(), profile) ==
          totals.profiles.end()) {
        totals.profiles.push_back(profile);
      }
    }
  }
  // Both lists are complete from here on; adding a name later could move the strings these maps
  // look at.
  const auto model_numbers = numbering(totals.models);
  const auto profile_numbers = numbering(totals.profiles);

  // An upper bound, since equal keys from different shards merge into one entry. Reserving it
  // avoids rehashing during the sums.
  std::size_t request_entries = 0;
  std::size_t token_entries = 0;
  for (const ShardData& shard : shards) {
    request_entries += shard.requests.size();
    token_entries += shard.tokens.size();
  }
  totals.requests.reserve(request_entries);
  totals.tokens.reserve(token_entries);

  for (const ShardData& shard : shards) {
    // The shard's model and profile numbers as the totals number them.
    std::vector<std::uint16_t> model_of(shard.models.size() + 1, ShardData::kOtherIndex);
    for (std::size_t i = 0; i < shard.models.size(); ++i) {
      // A name the shard kept may have missed the bound across shards; its slot then stays at
      // kOtherIndex.
      if (auto it = model_numbers.find(shard.models[i].name); it != model_numbers.end()) {
        model_of[i] = it->second;
      }
    }
    // A shard's own "other", number 200, is never below its model count, which stops at 200, so it
    // stays "other". Smaller numbers are translated.
    const auto model = [&](std::uint16_t index) {
      return index < shard.models.size() ? model_of[index] : ShardData::kOtherIndex;
    };
    std::vector<std::uint16_t> profile_of(shard.profiles.size());
    for (std::size_t i = 0; i < shard.profiles.size(); ++i) {
      // Cannot miss: every shard's profiles were put into the totals above.
      profile_of[i] = profile_numbers.at(shard.profiles[i]);
    }

    for (const auto& [key, count] : shard.requests) {
      const auto parts = split_request_key(key);
      // Several entries of even one shard can land on the same key, as when two of its models both
      // become "other", so the counts are added and never assigned.
      totals.requests[request_key(parts.route, parts.outcome, model(parts.model),
                                  profile_of.at(parts.profile))] += count;
    }
    for (const auto& [key, counts] : shard.tokens) {
      const auto parts = split_request_key(key);
      TokenCounts& sum =
          totals.tokens[token_key(parts.route, model(parts.model), profile_of.at(parts.profile))];
      sum.prompt += counts.prompt;
      sum.completion += counts.completion;
    }
    for (std::size_t i = 0; i < kFallbackKinds; ++i) totals.fallbacks[i] += shard.fallbacks[i];
    totals.streams_cut += shard.streams_cut;
    for (const auto& [key, count] : shard.refused) totals.refused[key] += count;
    for (std::size_t i = 0; i < kRoutes; ++i) {
      totals.first_byte[i].add(shard.first_byte[i]);
      totals.upstream[i].add(shard.upstream[i]);
      totals.added[i].add(shard.added[i]);
    }
    for (const RateLimitEntry& entry : shard.rate_limits) {
      auto [it, inserted] =
          totals.rate_limits.emplace(std::pair(model(entry.model), entry.kind), entry.gauge);
      // The newer gauge replaces the older one whole, including a value it lacks, so both fields
      // come from one shard. Equal times keep the one met first.
      if (!inserted && entry.gauge.read_at > it->second.read_at) it->second = entry.gauge;
    }
    totals.recent.insert(totals.recent.end(), shard.recent.begin(), shard.recent.end());
  }
  // Each shard brings up to 50 decisions in ring order, which is not time order once the ring has
  // wrapped. Eight full shards give 400, sorted newest first and cut to 50; equal times keep the
  // order of the shards.
  std::stable_sort(totals.recent.begin(), totals.recent.end(),
                   [](const Decision& a, const Decision& b) { return a.time > b.time; });
  if (totals.recent.size() > kRecentDecisions) totals.recent.resize(kRecentDecisions);
  return totals;
}

}  // namespace tollgard::server::metrics
