/*
 * Writes a spend snapshot as one JSON object. `write_spend` lays out the top level and hands the
 * two periods and the refusals to helpers, which first sum the flat per-key counts into sorted
 * maps and then write those. Fixed keys come out in the order of the calls, so a new field has to
 * be inserted at its sorted place. No state is kept between calls.
 */
#include "server/spend/spend_document.hpp"

#include <map>
#include <string>

namespace tollgard::server::spend {
namespace {

void write_count(types::JsonWriter& w, std::string_view key, std::uint64_t value) {
  w.key(key);
  w.uint(value);
}

void write_money(types::JsonWriter& w, std::string_view key, Pico value) {
  w.key(key);
  // Written raw, without quotes, so that the amount is a JSON number and not a string.
  w.raw(money_text(value));
}

void write_amounts(types::JsonWriter& w, const Amounts& a) {
  w.begin_object();
  write_money(w, "cost", a.cost);
  write_count(w, "input_tokens", a.input_tokens);
  write_count(w, "output_tokens", a.output_tokens);
  write_count(w, "requests", a.requests);
  write_money(w, "saved", a.saved);
  w.end_object();
}

void write_breakdown(types::JsonWriter& w, std::string_view key,
                     const std::map<std::string, Amounts>& by) {
  w.key(key);
  w.begin_object();
  for (const auto& [name, amounts] : by) {  // std::string orders by bytes
    w.key(name);
    write_amounts(w, amounts);
  }
  w.end_object();
}

// Which day a period names: today's "day", or the all-time totals' "since".
enum class Period { today, all_time };

// One period: its totals, by model and by profile (clients without a profile count in the
// totals only), and its day. The amounts' keys with "day" or "since" in byte order.
void write_period(types::JsonWriter& w, const TotalsMap& totals, Period period, std::int64_t day) {
  Amounts sum;
  std::map<std::string, Amounts> by_model;
  std::map<std::string, Amounts> by_profile;
  for (const auto& [key, amounts] : totals) {
    sum.add(amounts);
    // Entries that share a model but differ in profile or traffic are added together, so a model
    // appears once.
    by_model[key.model].add(amounts);
    if (key.profile) by_profile[*key.profile].add(amounts);
  }
  w.begin_object();
  write_breakdown(w, "by_model", by_model);
  write_breakdown(w, "by_profile", by_profile);
  write_money(w, "cost", sum.cost);
  // "day" sorts between "cost" and "input_tokens" but "since" after "saved", so the same argument
  // is written at one of two places.
  if (period == Period::today) {
    w.key("day");
    w.string(day_text(day));
  }
  write_count(w, "input_tokens", sum.input_tokens);
  write_count(w, "output_tokens", sum.output_tokens);
  write_count(w, "requests", sum.requests);
  write_money(w, "saved", sum.saved);
  if (period == Period::all_time) {
    w.key("since");
    w.string(day_text(day));
  }
  w.end_object();
}

void write_refusals(types::JsonWriter& w, const RefusalCounts& refusals) {
  std::map<std::string_view, std::uint64_t> global;
  std::map<std::string, std::map<std::string_view, std::uint64_t>> profiles;
  std::uint64_t total = 0;
  // A refusal without a profile came from a global limit. Both groups also add to `total`, which
  // therefore equals the sum of all the counts written.
  for (const auto& [scope, count] : refusals) {
    const auto& [profile, limit] = scope;
    total += count;
    if (profile) {
      profiles[*profile][to_string(limit)] += count;
    } else {
      global[to_string(limit)] += count;
    }
  }
  auto write_limits = [&w](const std::map<std::string_view, std::uint64_t>& counts) {
    w.begin_object();
    // A limit that has no entry in the counts is left out, not written as 0.
    for (const auto& [limit, count] : counts) write_count(w, limit, count);
    w.end_object();
  };
  w.begin_object();
  w.key("global");
  write_limits(global);
  w.key("profiles");
  w.begin_object();
  for (const auto& [profile, counts] : profiles) {
    w.key(profile);
    write_limits(counts);
  }
  w.end_object();
  write_count(w, "total", total);
  w.end_object();
}

}  // namespace

void write_spend(types::JsonWriter& w, const SpendSnapshot& snapshot) {
  const TallySnapshot& t = snapshot.tally;
  w.begin_object();
  w.key("all_time");
  write_period(w, t.all_time, Period::all_time, t.since);
  w.key("currency");
  w.string(snapshot.currency);
  w.key("refusals");
  write_refusals(w, t.refusals);
  w.key("store");
  w.string(snapshot.store);
  write_count(w, "store_errors", t.store_errors);
  w.key("today");
  write_period(w, t.today_totals, Period::today, t.today);
  w.end_object();
}

}  // namespace tollgard::server::spend
