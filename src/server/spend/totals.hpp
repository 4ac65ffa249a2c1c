#pragma once
// What accounting adds up: requests, tokens, cost and savings, per profile, model and kind of
// traffic. The stores keep these per UTC day; /stats shows today's and the sum since the store
// began.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "server/spend/limits.hpp"
#include "server/spend/money.hpp"

namespace tollgard::server::spend {

struct Amounts {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  Pico cost = 0;   // what remote traffic cost
  Pico saved = 0;  // what local traffic would have cost at the reference model's prices

  // Every field saturates at kMaxPico, the most the stores hold.
  void add(const Amounts& other);
  bool operator==(const Amounts&) const = default;
};

// Whose traffic a total counts. No profile: a client without one (authentication off, or a
// client token no profile has when profiles are only used for routing).
struct TotalsKey {
  std::optional<std::string> profile;
  std::string model;
  Traffic traffic = Traffic::remote;

  bool operator==(const TotalsKey&) const = default;
};

// The same without owning its text, for lookups that allocate nothing.
struct TotalsKeyView {
  std::optional<std::string_view> profile;
  std::string_view model;
  Traffic traffic = Traffic::remote;

  TotalsKey owned() const;
};

struct TotalsOrder {
  using is_transparent = void;
  static auto tie(const TotalsKey& k) {
    return std::make_tuple(k.profile.has_value(),
                           k.profile ? std::string_view(*k.profile) : std::string_view(),
                           std::string_view(k.model), k.traffic);
  }
  static auto tie(const TotalsKeyView& k) {
    return std::make_tuple(k.profile.has_value(), k.profile.value_or(std::string_view()), k.model,
                           k.traffic);
  }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return tie(a) < tie(b);
  }
};

using TotalsMap = std::map<TotalsKey, Amounts, TotalsOrder>;

// Adds `amounts` under `key`, creating the entry when it is new.
void add_to(TotalsMap& totals, const TotalsKeyView& key, const Amounts& amounts);

// Totals per UTC day, as the stores write them.
struct DayTotalsKey {
  std::int64_t day = 0;
  TotalsKey key;
};
struct DayTotalsOrder {
  bool operator()(const DayTotalsKey& a, const DayTotalsKey& b) const {
    if (a.day != b.day) return a.day < b.day;
    return TotalsOrder{}(a.key, b.key);
  }
};
using DayTotalsMap = std::map<DayTotalsKey, Amounts, DayTotalsOrder>;

}  // namespace tollgard::server::spend
