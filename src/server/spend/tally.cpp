/*
 * Keeps the running totals and per-scope limit counters in memory, with every public method taking
 * the one mutex for its whole update. A request passes admit before it is sent and record once its
 * usage is known, while the load methods seed the same state from a store. Day changes are noticed
 * lazily, by whichever call first brings a later day.
 */
#include "server/spend/tally.hpp"

namespace tollgard::server::spend {

// counters_ gets one slot per entry of scopes.all(), so a scope index addresses both. scopes_ is a
// reference and must outlive the tally.
Tally::Tally(const LimitScopes& scopes, Moment start)
    : scopes_(scopes), since_(start.day), today_(start.day), counters_(scopes.all().size()) {}

// The caller must hold mutex_. Days only move forward: with today_ at 101, a call for 100 changes
// nothing and one for 102 empties today's totals.
void Tally::roll_to(std::int64_t day) {
  if (day <= today_) return;
  today_ = day;
  today_totals_.clear();
}

void Tally::record(const TotalsKeyView& key, const Amounts& amounts, ApplicableScopes scopes,
                   Moment now) {
  const std::uint64_t tokens = add_pico(amounts.input_tokens, amounts.output_tokens);
  std::lock_guard lock(mutex_);
  roll_to(now.day);
  // A count read just before midnight and recorded after it belongs to the day before, which
  // only the all-time totals still show.
  if (now.day == today_) add_to(today_totals_, key, amounts);
  add_to(all_time_, key, amounts);
  for (std::size_t index : scopes) {
    ScopeCounters& c = counters_[index];
    if (tokens != 0) {
      c.tokens.add(now.second, tokens);
      c.day_tokens.add(now.day, tokens);
    }
    if (amounts.cost != 0) c.day_cost.add(now.day, amounts.cost);
  }
}

// Checks every scope before counting in any, so a request the third scope refuses uses up nothing
// in the first two. Both passes share one lock; otherwise two workers could each take the last
// free place.
std::optional<Refusal> Tally::admit(ApplicableScopes scopes, Moment now) {
  std::lock_guard lock(mutex_);
  std::optional<Refusal> refusal;
  for (std::size_t index : scopes) {
    refusal = later_refusal(std::move(refusal),
                            check_limits(scopes_.all()[index], counters_[index], now));
  }
  if (refusal) return refusal;
  for (std::size_t index : scopes) counters_[index].requests.add(now.second, 1);
  return std::nullopt;
}

void Tally::count_refusal(const Refusal& refusal) {
  std::lock_guard lock(mutex_);
  ++refusals_[{refusal.profile, refusal.limit}];
}

void Tally::count_store_error() {
  std::lock_guard lock(mutex_);
  ++store_errors_;
}

void Tally::load_all_time(const TotalsKeyView& key, const Amounts& amounts) {
  std::lock_guard lock(mutex_);
  add_to(all_time_, key, amounts);
}

void Tally::load_today(const TotalsKeyView& key, const Amounts& amounts, ApplicableScopes scopes,
                       Moment now) {
  std::lock_guard lock(mutex_);
  roll_to(now.day);
  add_to(today_totals_, key, amounts);
  for (std::size_t index : scopes) {
    counters_[index].day_tokens.add(now.day, add_pico(amounts.input_tokens, amounts.output_tokens));
    counters_[index].day_cost.add(now.day, amounts.cost);
  }
}

void Tally::load_since(std::int64_t day) {
  std::lock_guard lock(mutex_);
  since_ = day;
}

void Tally::replace_totals(std::int64_t today, TotalsMap today_totals, TotalsMap all_time,
                           std::int64_t since) {
  std::lock_guard lock(mutex_);
  // The whole refresh is dropped, all-time sums included: with today_ at 101, totals read for day
  // 100 would bring back yesterday's.
  if (today < today_) return;  // a refresh that started before midnight and ended after it
  today_ = today;
  today_totals_ = std::move(today_totals);
  all_time_ = std::move(all_time);
  since_ = since;
}

TallySnapshot Tally::snapshot(Moment now) const {
  std::lock_guard lock(mutex_);
  TallySnapshot out;
  out.today = now.day;
  out.since = since_;
  // A const copy cannot roll the day, so when nothing has been recorded since midnight today's
  // totals are left empty rather than showing yesterday's.
  if (today_ == now.day) out.today_totals = today_totals_;
  out.all_time = all_time_;
  out.refusals = refusals_;
  out.store_errors = store_errors_;
  return out;
}

}  // namespace tollgard::server::spend
