// Money as integers: exact costs, the rounding of what /stats shows, and totals that do not
// drift however many requests they add up.
#include <gtest/gtest.h>

#include "server/spend/money.hpp"
#include "server/spend/totals.hpp"

namespace tollgard::test {
namespace {

using server::spend::add_pico;
using server::spend::Amounts;
using server::spend::cost_of;
using server::spend::kMaxPico;
using server::spend::money_text;
using server::spend::Pico;
using server::spend::Tariff;

TEST(SpendMoney, CostIsTokensTimesMicroUnitsPerMillionExactly) {
  struct Case {
    std::uint64_t tokens;
    std::uint64_t micros_per_mtok;
    Pico pico;
  };
  const Case cases[] = {
      {0, 2500000, 0},
      {1, 0, 0},
      {1, 1, 1},                                      // the smallest price, one token: 10^-12
      {7, 2500000, 17500000},                         // 7 tokens at 2.50 per million: 0.0000175
      {1000000, 2500000, 2500000000000},              // a million tokens cost the price itself
      {1000000, 1000000000000, 1000000000000000000},  // a million at the highest price
      {10000000, 1000000000000, kMaxPico},            // beyond what the stores hold: stops there
      {std::uint64_t{1} << 63, 2, kMaxPico},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cost_of(c.tokens, c.micros_per_mtok), c.pico)
        << c.tokens << " tokens at " << c.micros_per_mtok;
  }
  const Tariff tariff{2500000, 10000000};  // 2.50 in, 10 out
  EXPECT_EQ(tariff.charge(1200, 300), Pico{1200} * 2500000 + Pico{300} * 10000000);
  EXPECT_EQ(Tariff::of(std::nullopt, config::MicroUnits{4}), (Tariff{0, 4}));
  EXPECT_EQ(add_pico(kMaxPico - 1, 5), kMaxPico);
  EXPECT_EQ(add_pico(kMaxPico, 0), kMaxPico);
}

TEST(SpendMoney, ShownWithSixDecimalsRoundedHalfUp) {
  struct Case {
    Pico pico;
    const char* text;
  };
  const Case cases[] = {
      {0, "0.000000"},
      {499999, "0.000000"},
      {500000, "0.000001"},  // half a micro-unit rounds up
      {1499999, "0.000001"},
      {1500000, "0.000002"},
      {17500000, "0.000018"},
      {2500000000000, "2.500000"},
      {999999500000, "1.000000"},  // the carry reaches the units
      {1234567891234567, "1234.567891"},
      {kMaxPico, "9223372.036855"},
  };
  for (const Case& c : cases) EXPECT_EQ(money_text(c.pico), c.text) << c.pico;
  EXPECT_EQ(server::spend::micro_text(1250000), "1.250000");
}

// 0.15 per million tokens and 7 tokens a request: each request costs 1.05 micro-units, which
// no binary fraction holds. A million requests cost exactly 1.05.
TEST(SpendMoney, AMillionAdditionsDriftByNothing) {
  const Tariff tariff{150000, 0};
  Amounts total;
  for (int i = 0; i < 1000000; ++i) total.add({1, 7, 0, tariff.charge(7, 0), 0});
  EXPECT_EQ(total.cost, Pico{1050000000000});
  EXPECT_EQ(money_text(total.cost), "1.050000");
  EXPECT_EQ(total.requests, 1000000u);
  EXPECT_EQ(total.input_tokens, 7000000u);
}

}  // namespace
}  // namespace tollgard::test
