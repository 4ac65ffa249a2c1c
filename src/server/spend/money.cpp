/*
 * Prices token counts in integer pico-units, capping large results rather than wrapping, and
 * prints amounts by way of whole micro-units.
 */
#include "server/spend/money.hpp"

#include <fmt/format.h>

namespace tollgard::server::spend {

// Capping a first keeps the subtraction from wrapping below zero.
Pico add_pico(Pico a, Pico b) { return b > kMaxPico - std::min(a, kMaxPico) ? kMaxPico : a + b; }

Pico cost_of(std::uint64_t tokens, std::uint64_t micros_per_mtok) {
  if (tokens == 0 || micros_per_mtok == 0) return 0;
  // Dividing detects an oversized product without computing it; the zero check above keeps the
  // divisor nonzero.
  if (tokens > kMaxPico / micros_per_mtok) return kMaxPico;
  return tokens * micros_per_mtok;
}

Tariff Tariff::of(const std::optional<config::MicroUnits>& input,
                  const std::optional<config::MicroUnits>& output) {
  // An absent price counts as 0, so those tokens cost nothing.
  return {input ? input->value : 0, output ? output->value : 0};
}

Pico Tariff::charge(std::uint64_t input_tokens, std::uint64_t output_tokens) const {
  return add_pico(cost_of(input_tokens, input_micros_per_mtok),
                  cost_of(output_tokens, output_micros_per_mtok));
}

std::string money_text(Pico amount) {
  // Rounding from the remainder avoids adding to amount, which could wrap near the 64-bit top.
  const std::uint64_t micros = amount / kPicoPerMicro + (amount % kPicoPerMicro >= 500000 ? 1 : 0);
  return micro_text(micros);
}

std::string micro_text(std::uint64_t micros) {
  return fmt::format("{}.{:06}", micros / 1000000, micros % 1000000);
}

}  // namespace tollgard::server::spend
