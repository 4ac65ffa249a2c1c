/*
 * Works out which limit maps apply to a request, whether one of them refuses it, and how that
 * refusal reads. LimitScopes turns the configuration into a list of scopes and hands out indexes
 * into it; check_limits compares one scope's counters with its limits and folds the refusals into
 * the one with the longest wait. Nothing here locks or reads a clock: callers pass in the moment,
 * and must guard counters they share.
 */
#include "server/spend/limits.hpp"

#include <fmt/format.h>

#include "util/quoted_form.hpp"

namespace tollgard::server::spend {

std::string_view to_string(LimitKind kind) {
  switch (kind) {
    case LimitKind::requests_per_minute:
      return "requests_per_minute";
    case LimitKind::tokens_per_minute:
      return "tokens_per_minute";
    case LimitKind::tokens_per_day:
      return "tokens_per_day";
    case LimitKind::cost_per_day:
      return "cost_per_day";
  }
  // Reached only by a value outside the enumeration.
  return "requests_per_minute";
}

// The prefix keeps a profile that is itself named "g" apart from the global scope: "p:g" against
// "g".
std::string LimitScope::store_name() const { return profile ? "p:" + *profile : "g"; }

// Scopes are referred to by index, as pointers would break when the vector grows. With global
// limits, a profile "a" with limits, "b" without and a second "a", scopes_ holds the global scope
// at 0 and the first "a" at 1, and by_profile_ maps "a" to 1 and "b" to none.
LimitScopes::LimitScopes(const config::Config& config) {
  if (config.limits) {
    global_ = scopes_.size();
    scopes_.push_back({std::nullopt, *config.limits});
  }
  for (const config::ApiKeyProfile& profile : config.api_key_profiles) {
    if (by_profile_.count(profile.name) != 0) continue;
    // Every profile name is entered so that a later profile of the same name, which never
    // authenticates, cannot take its place.
    if (!profile.limits) {
      by_profile_.emplace(profile.name, std::nullopt);
      continue;
    }
    // The size before push_back is the index the new scope is about to get, so these two lines
    // must stay in this order.
    by_profile_.emplace(profile.name, scopes_.size());
    scopes_.push_back({profile.name, *profile.limits});
  }
}

// At most two indexes are written, which is what the fixed array in ApplicableScopes has room for.
// A profile name that is not in the map adds nothing, leaving just the global scope.
ApplicableScopes LimitScopes::applicable(std::optional<std::string_view> profile,
                                         Traffic traffic) const {
  ApplicableScopes out;
  if (global_ && scopes_[*global_].counts(traffic)) out.index[out.count++] = *global_;
  if (profile) {
    const auto it = by_profile_.find(*profile);
    if (it != by_profile_.end() && it->second && scopes_[*it->second].counts(traffic)) {
      out.index[out.count++] = *it->second;
    }
  }
  return out;
}

ApplicableScopes LimitScopes::checking(std::optional<std::string_view> profile,
                                       Attempt attempt) const {
  if (attempt != Attempt::fallback) {
    return applicable(profile, attempt == Attempt::local ? Traffic::local : Traffic::remote);
  }
  ApplicableScopes out;
  // If the global map has include_local and the profile's has not, the local attempt was counted
  // by the global map alone, so the fallback is checked against the profile's map alone.
  for (std::size_t index : applicable(profile, Traffic::remote)) {
    if (!scopes_[index].counts(Traffic::local)) out.index[out.count++] = index;
  }
  return out;
}

// Holding 50 for day 100, adding 7 for day 101 leaves 7 for day 101; a late 3 for day 100 is then
// dropped.
void DayCount::add(std::int64_t today, std::uint64_t value) {
  if (day != today) {
    // A count for an earlier day than the one held (a clock read just before midnight) adds to
    // nothing the limits look at any more.
    if (today < day) return;
    day = today;
    amount = 0;
  }
  amount = add_pico(amount, value);
}

namespace {

// Reaching the limit is enough to refuse: with a limit of 3, a count of 2 passes and a count of 3
// does not. The profile is left empty for check_limits to fill in.
std::optional<Refusal> window_refusal(LimitKind kind, const std::optional<std::uint64_t>& limit,
                                      const RollingWindow& window, Moment now) {
  if (!limit) return std::nullopt;
  const std::uint64_t counted = window.total(now.second);
  if (counted < *limit) return std::nullopt;
  return Refusal{kind, std::nullopt, *limit, counted,
                 window.seconds_until_below(now.second, *limit)};
}

// The caller reads the count through DayCount::on, so yesterday's amount arrives here as zero.
std::optional<Refusal> day_refusal(LimitKind kind, std::optional<std::uint64_t> limit,
                                   std::uint64_t counted, Moment now) {
  if (!limit || counted < *limit) return std::nullopt;
  return Refusal{kind, std::nullopt, *limit, counted, now.seconds_to_next_day()};
}

}  // namespace

std::optional<Refusal> later_refusal(std::optional<Refusal> a, std::optional<Refusal> b) {
  if (!a) return b;
  if (!b) return a;
  return b->retry_after > a->retry_after ? b : a;
}

// Reporting the longest wait spares the client a retry that would fail again: if the request limit
// clears in 12 s and the daily tokens in 3600 s, the answer is tokens_per_day with 3600. On a tie
// the limit checked first stays, so tokens_per_day wins over cost_per_day, as both wait for the
// next day.
std::optional<Refusal> check_limits(const LimitScope& scope, const ScopeCounters& counters,
                                    Moment now) {
  const config::LimitsConfig& l = scope.limits;
  std::optional<Refusal> refusal =
      window_refusal(LimitKind::requests_per_minute, l.requests_per_minute, counters.requests, now);
  refusal = later_refusal(refusal, window_refusal(LimitKind::tokens_per_minute, l.tokens_per_minute,
                                                  counters.tokens, now));
  refusal = later_refusal(refusal, day_refusal(LimitKind::tokens_per_day, l.tokens_per_day,
                                               counters.day_tokens.on(now.day), now));
  std::optional<std::uint64_t> cost_limit;
  // The limit in pico-units, compared with the day's cost as counted.
  if (l.cost_per_day) cost_limit = l.cost_per_day->value * kPicoPerMicro;
  refusal = later_refusal(refusal, day_refusal(LimitKind::cost_per_day, cost_limit,
                                               counters.day_cost.on(now.day), now));
  if (refusal) {
    refusal->profile = scope.profile;
    // day_refusal stored the pico value it compared with. It is put back to the configured
    // micro-units, which refusal_text expects in `allowed`.
    if (refusal->limit == LimitKind::cost_per_day) refusal->allowed = l.cost_per_day->value;
  }
  return refusal;
}

std::string refusal_text(const Refusal& refusal, std::string_view currency) {
  const std::string who =
      refusal.profile
          ? fmt::format("{} of profile {}", to_string(refusal.limit), quoted_form(*refusal.profile))
          : fmt::format("global {}", to_string(refusal.limit));
  std::string counted;
  switch (refusal.limit) {
    case LimitKind::requests_per_minute:
      counted =
          fmt::format("{} of {} requests in the last 60 seconds", refusal.counted, refusal.allowed);
      break;
    case LimitKind::tokens_per_minute:
      counted =
          fmt::format("{} of {} tokens in the last 60 seconds", refusal.counted, refusal.allowed);
      break;
    case LimitKind::tokens_per_day:
      counted = fmt::format("{} of {} tokens today (UTC)", refusal.counted, refusal.allowed);
      break;
    case LimitKind::cost_per_day:
      // The two amounts are in different units, pico counted and micro allowed, hence the two
      // formatters.
      counted = fmt::format("{} of {} {} today (UTC)", money_text(refusal.counted),
                            micro_text(refusal.allowed), currency);
      break;
  }
  return fmt::format("{} reached: {}; retry after {} s", who, counted, refusal.retry_after);
}

}  // namespace tollgard::server::spend
