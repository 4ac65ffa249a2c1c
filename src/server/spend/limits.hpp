#pragma once
// The limits as accounting applies them: which limit maps a request is counted and checked
// against, the counters of one map, and the check itself. A map counts only the traffic it
// limits (remote traffic, and local traffic too with include_local), so its counters hold
// exactly what its limits compare against.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "server/spend/money.hpp"
#include "server/spend/rolling_window.hpp"
#include "server/spend/spend_clock.hpp"

namespace tollgard::server::spend {

// Which kind of upstream serves the traffic: only remote traffic costs money.
enum class Traffic { remote, local };

enum class LimitKind { requests_per_minute, tokens_per_minute, tokens_per_day, cost_per_day };
inline constexpr std::size_t kLimitKinds = 4;
std::string_view to_string(LimitKind kind);

// What a request is admitted as: its first attempt, remote or local, or the remote fallback of
// a local attempt. A fallback is checked against the maps that did not count the request
// already (those without include_local): a request is counted once by every map that counts
// it.
enum class Attempt { remote, local, fallback };

// One limits map: the global one, or a key profile's.
struct LimitScope {
  std::optional<std::string> profile;  // absent: the global limits
  config::LimitsConfig limits;

  bool counts(Traffic traffic) const { return traffic == Traffic::remote || limits.include_local; }
  // How the stores name the scope in their keys: "g", or "p:" and the profile's name.
  std::string store_name() const;
};

// Why a request was refused: the limit whose window lets it through last.
struct Refusal {
  LimitKind limit = LimitKind::requests_per_minute;
  std::optional<std::string> profile;  // the scope's profile; absent for the global limits
  std::uint64_t allowed = 0;           // the limit: a count, or micro-units for cost_per_day
  std::uint64_t counted = 0;           // what was counted: a count, or pico for cost_per_day
  std::int64_t retry_after = 0;        // whole seconds until every refusing limit lets it through

  bool operator==(const Refusal&) const = default;
};

// The scopes a request is counted against: at most the global one and its profile's.
struct ApplicableScopes {
  std::array<std::size_t, 2> index{};
  std::size_t count = 0;

  bool empty() const { return count == 0; }
  const std::size_t* begin() const { return index.data(); }
  const std::size_t* end() const { return index.data() + count; }
};

class LimitScopes {
 public:
  explicit LimitScopes(const config::Config& config);

  const std::vector<LimitScope>& all() const { return scopes_; }
  bool any() const { return !scopes_.empty(); }
  // The global scope when it counts the traffic, then the profile's when it has limits that do.
  ApplicableScopes applicable(std::optional<std::string_view> profile, Traffic traffic) const;
  // The scopes that check and count an attempt.
  ApplicableScopes checking(std::optional<std::string_view> profile, Attempt attempt) const;

 private:
  std::vector<LimitScope> scopes_;
  std::optional<std::size_t> global_;
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Profile name -> its scope (none: the profile has no limits); the first profile of a name
  // wins, as authentication's does.
  std::unordered_map<std::string, std::optional<std::size_t>, NameHash, std::equal_to<>>
      by_profile_;
};

// A day's count that starts again from zero when the UTC day changes.
struct DayCount {
  std::int64_t day = 0;
  std::uint64_t amount = 0;

  std::uint64_t on(std::int64_t today) const { return day == today ? amount : 0; }
  void add(std::int64_t today, std::uint64_t value);
};

// What one scope has counted: requests and tokens per rolling minute, tokens and cost (pico)
// per UTC day.
struct ScopeCounters {
  RollingWindow requests;
  RollingWindow tokens;
  DayCount day_tokens;
  DayCount day_cost;
};

// The refusal of a request against one scope's limits at `now`, or none when every limit still
// lets it through. A limit refuses once what is counted has reached it; of several refusing
// limits, the one that lets it through last is reported, with that wait.
std::optional<Refusal> check_limits(const LimitScope& scope, const ScopeCounters& counters,
                                    Moment now);

// Of two refusals, the one with the longer wait (the earlier on a tie).
std::optional<Refusal> later_refusal(std::optional<Refusal> a, std::optional<Refusal> b);

// "requests_per_minute of profile \"laptop\" reached: 3 of 3 requests in the last 60 seconds;
// retry after 12 s" (the global limits say "global requests_per_minute").
std::string refusal_text(const Refusal& refusal, std::string_view currency);

}  // namespace tollgard::server::spend
