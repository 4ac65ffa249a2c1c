#pragma once
// Money as integers. A price is held in micro-units of the currency per million tokens, so the
// cost of a token count is tokens × price pico-units (10^-12 of the currency), exactly: totals
// are sums of such products and never drift, however many requests they add up. Amounts stop
// at kMaxPico (about 9.2 million currency units) instead of wrapping, and fit the signed 64-bit
// integers of the stores.
#include <cstdint>
#include <limits>
#include <string>

#include "config/config.hpp"

namespace tollgard::server::spend {

using Pico = std::uint64_t;

inline constexpr Pico kMaxPico = static_cast<Pico>(std::numeric_limits<std::int64_t>::max());
inline constexpr Pico kPicoPerMicro = 1000000;

// a + b, at most kMaxPico.
Pico add_pico(Pico a, Pico b);

// What `tokens` cost at `micros_per_mtok`, at most kMaxPico.
Pico cost_of(std::uint64_t tokens, std::uint64_t micros_per_mtok);

// The prices one kind of traffic is charged at: a remote upstream's, or for local traffic the
// reference model's, which value what it saved.
struct Tariff {
  std::uint64_t input_micros_per_mtok = 0;
  std::uint64_t output_micros_per_mtok = 0;

  static Tariff of(const std::optional<config::MicroUnits>& input,
                   const std::optional<config::MicroUnits>& output);
  Pico charge(std::uint64_t input_tokens, std::uint64_t output_tokens) const;

  bool operator==(const Tariff&) const = default;
};

// The amount with six decimals, the sixth rounded half up: 1500000 pico is "0.000002",
// 1499999 is "0.000001".
std::string money_text(Pico amount);

// Micro-units as decimal text with six decimals ("2.500000"), for limits in messages.
std::string micro_text(std::uint64_t micros);

}  // namespace tollgard::server::spend
