#pragma once
// The in-memory side of accounting, shared by every worker behind one lock held for a few map
// updates and never across a wait: the totals /stats shows, the counters the limits are
// checked against, and the refusals and store errors. The stores load it at start and, for a
// shared store, refresh its totals from what every instance wrote.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/spend/limits.hpp"
#include "server/spend/spend_clock.hpp"
#include "server/spend/totals.hpp"

namespace tollgard::server::spend {

// Refusals per limit map and limit; the map is named by its profile (absent: global).
using RefusalCounts = std::map<std::pair<std::optional<std::string>, LimitKind>, std::uint64_t>;

// One consistent copy for /stats.
struct TallySnapshot {
  std::int64_t today = 0;  // the UTC day `today_totals` counts
  std::int64_t since = 0;  // the first day the store counted
  TotalsMap today_totals;
  TotalsMap all_time;
  RefusalCounts refusals;
  std::uint64_t store_errors = 0;
};

class Tally {
 public:
  Tally(const LimitScopes& scopes, Moment start);

  // Counts an answered request (requests 1) or usage arriving after it (requests 0) in the
  // totals, and its tokens and cost in the counters of `scopes`.
  void record(const TotalsKeyView& key, const Amounts& amounts, ApplicableScopes scopes,
              Moment now);
  // Checks `scopes` and, when none refuses, counts the request in their minute windows.
  std::optional<Refusal> admit(ApplicableScopes scopes, Moment now);
  void count_refusal(const Refusal& refusal);
  void count_store_error();

  // What the store held at start: the sums since it began, today's totals (also counted in
  // the day counters of the scopes they belong to), and the first day it counted.
  void load_all_time(const TotalsKeyView& key, const Amounts& amounts);
  void load_today(const TotalsKeyView& key, const Amounts& amounts, ApplicableScopes scopes,
                  Moment now);
  void load_since(std::int64_t day);
  // The totals a shared store holds now, replacing this instance's view of them.
  void replace_totals(std::int64_t today, TotalsMap today_totals, TotalsMap all_time,
                      std::int64_t since);

  TallySnapshot snapshot(Moment now) const;

 private:
  // Starts a new `today` when `now` is later.
  void roll_to(std::int64_t day);

  const LimitScopes& scopes_;
  mutable std::mutex mutex_;
  std::int64_t since_;
  std::int64_t today_;
  TotalsMap today_totals_;
  TotalsMap all_time_;
  std::vector<ScopeCounters> counters_;
  RefusalCounts refusals_;
  std::uint64_t store_errors_ = 0;
};

}  // namespace tollgard::server::spend
