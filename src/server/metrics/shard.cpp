/*
 * Keeps one worker's counters and packs the labels of a request into a 64-bit key. Recording first
 * turns the model and profile names into small numbers, builds the key from them, and then finds
 * the counter through a hash index that maps the key to a position in a plain vector. Entries are
 * never removed, so these positions stay valid. The recording calls and copy() take the same
 * mutex, so a copy never shows a request half counted.
 */
#include "server/metrics/shard.hpp"

#include <algorithm>

namespace tollgard::server::metrics {

// Route sits at bit 48, outcome at 40, model at 16 and profile at 0. Route 1, outcome 2, model 3,
// profile 4 give 0x0001020000030004. Each part is widened before its shift, which would otherwise
// run past a 32-bit integer.
std::uint64_t request_key(Route route, Outcome outcome, std::uint16_t model,
                          std::uint16_t profile) {
  return (std::uint64_t{static_cast<std::uint8_t>(route)} << 48) |
         (std::uint64_t{static_cast<std::uint8_t>(outcome)} << 40) | (std::uint64_t{model} << 16) |
         profile;
}

std::uint64_t token_key(Route route, std::uint16_t model, std::uint16_t profile) {
  return request_key(route, Outcome::answered, model, profile);
}

RequestKeyParts split_request_key(std::uint64_t key) {
  return {static_cast<Route>((key >> 48) & 0xFF), static_cast<Outcome>((key >> 40) & 0xFF),
          static_cast<std::uint16_t>((key >> 16) & 0xFFFF),
          static_cast<std::uint16_t>(key & 0xFFFF)};
}

// Call with mutex_ held. The lookup comes before the bound, so a known name keeps its number when
// the list is full; a new one then gets kOtherIndex and is not stored. Relaxed order is enough for
// the sequence, as only the number itself matters.
std::uint16_t Shard::model_index(std::string_view model) {
  if (auto it = model_numbers_.find(model); it != model_numbers_.end()) return it->second;
  if (data_.models.size() >= kNamedModels) return ShardData::kOtherIndex;
  const auto index = static_cast<std::uint16_t>(data_.models.size());
  data_.models.push_back({std::string(model), sequence_.fetch_add(1, std::memory_order_relaxed)});
  model_numbers_.emplace(std::string(model), index);
  return index;
}

std::uint16_t Shard::profile_index(std::string_view profile) {
  if (auto it = profile_numbers_.find(profile); it != profile_numbers_.end()) return it->second;
  const auto index = static_cast<std::uint16_t>(data_.profiles.size());
  data_.profiles.emplace_back(profile);
  profile_numbers_.emplace(std::string(profile), index);
  return index;
}

void Shard::record(const RequestRecord& record) {
  const auto route = static_cast<std::size_t>(record.route);
  std::lock_guard lock(mutex_);
  const std::uint16_t model = model_index(record.model);
  const std::uint16_t profile = profile_index(record.profile);
  const auto request = request_key(record.route, record.outcome, model, profile);
  // The slot offered is the vector's size before the push, so a new key must be pushed at once:
  // with three entries it gets slot 3 and lands there.
  const auto [slot, added] =
      request_slots_.try_emplace(request, static_cast<std::uint32_t>(data_.requests.size()));
  if (added) data_.requests.push_back({request, 0});
  data_.requests[slot->second].count += 1;
  if (record.prompt_tokens != 0 || record.completion_tokens != 0) {
    const auto key = token_key(record.route, model, profile);
    const auto [token_slot, new_key] =
        token_slots_.try_emplace(key, static_cast<std::uint32_t>(data_.tokens.size()));
    if (new_key) data_.tokens.push_back({key, {}});
    TokenCounts& tokens = data_.tokens[token_slot->second].counts;
    tokens.prompt += record.prompt_tokens;
    tokens.completion += record.completion_tokens;
  }
  if (record.fallback) data_.fallbacks[static_cast<std::size_t>(*record.fallback)] += 1;
  if (record.stream_cut) data_.streams_cut += 1;
  if (record.first_byte_seconds) data_.first_byte[route].observe(*record.first_byte_seconds);
  if (record.upstream_seconds) data_.upstream[route].observe(*record.upstream_seconds);
  if (record.added_seconds) data_.added[route].observe(*record.added_seconds);
  // The clock is read only when there are readings, and once for all of them.
  const auto now = record.rate_limits.empty() ? std::chrono::steady_clock::duration{}
                                              : std::chrono::steady_clock::now().time_since_epoch();
  for (const RateLimitReading& reading : record.rate_limits) {
    auto it = std::find_if(data_.rate_limits.begin(), data_.rate_limits.end(),
                           [&](const RateLimitEntry& entry) {
                             return entry.model == model && entry.kind == reading.kind;
                           });
    if (it == data_.rate_limits.end()) {
      it = data_.rate_limits.insert(data_.rate_limits.end(), {model, reading.kind, {}});
    }
    RateLimitGauge& gauge = it->gauge;
    // Only a reported value overwrites, so an answer without a limit header leaves the earlier
    // limit in place.
    if (reading.remaining) gauge.remaining = reading.remaining;
    if (reading.limit) gauge.limit = reading.limit;
    gauge.read_at = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  }
  // While the ring fills, recent_next keeps pace with its size and returns to 0 at the 50th
  // decision. The 51st therefore replaces slot 0, the oldest.
  if (data_.recent.size() < kRecentDecisions) {
    data_.recent.push_back(record.decision);
  } else {
    data_.recent[data_.recent_next] = record.decision;
  }
  data_.recent_next = (data_.recent_next + 1) % kRecentDecisions;
}

void Shard::record_refusal(Refusal reason, unsigned status) {
  std::lock_guard lock(mutex_);
  data_.refused[{reason, status}] += 1;
}

ShardData Shard::copy() const {
  // The result is copied before the guard is released, so the lock covers the whole copy.
  std::lock_guard lock(mutex_);
  return data_;
}

}  // namespace tollgard::server::metrics
