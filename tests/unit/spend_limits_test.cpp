// The arithmetic of the limits: the rolling minute of per-second counts, UTC days, and the
// check that refuses a request once a limit is reached, with the wait until it is let through.
#include <gtest/gtest.h>

#include "server/spend/limits.hpp"
#include "server/spend/rolling_window.hpp"
#include "server/spend/spend_clock.hpp"

namespace tollgard::test {
namespace {

using server::spend::check_limits;
using server::spend::day_text;
using server::spend::LimitKind;
using server::spend::LimitScope;
using server::spend::Moment;
using server::spend::Refusal;
using server::spend::RollingWindow;
using server::spend::ScopeCounters;

constexpr std::int64_t kDay = 86400;
// 2026-12-17T00:00:00Z
constexpr std::int64_t kMidnight = 20804 * kDay;

std::chrono::system_clock::time_point at_ms(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

TEST(SpendClock, MomentsFallInTheirWholeSecondAndUtcDay) {
  struct Case {
    std::int64_t ms;
    Moment moment;
  };
  const Case cases[] = {
      {0, {0, 0}},
      {999, {0, 0}},
      {1000, {1, 0}},
      {kDay * 1000 - 1, {kDay - 1, 0}},
      {kDay * 1000, {kDay, 1}},
      {-1, {-1, -1}},  // before 1970 rounds down too
      {kMidnight * 1000 + 500, {kMidnight, 20804}},
  };
  for (const Case& c : cases) EXPECT_EQ(Moment::of(at_ms(c.ms)), c.moment) << c.ms;
  EXPECT_EQ(day_text(0), "1970-01-01");
  EXPECT_EQ(day_text(20804), "2026-12-17");
  EXPECT_EQ(day_text(-1), "1969-12-31");
  EXPECT_EQ(day_text(11016), "2000-02-29");
  EXPECT_EQ((Moment{kMidnight - 1, 20803}.seconds_to_next_day()), 1);
  EXPECT_EQ((Moment{kMidnight, 20804}.seconds_to_next_day()), kDay);
}

TEST(SpendRollingWindow, ACountStaysSixtySecondsFromTheStartOfItsSecond) {
  RollingWindow w;
  w.add(1000, 3);
  EXPECT_EQ(w.total(1000), 3u);
  EXPECT_EQ(w.total(1059), 3u);
  EXPECT_EQ(w.total(1060), 0u);
  w.add(1030, 2);
  w.add(1030, 1);
  EXPECT_EQ(w.total(1059), 6u);
  EXPECT_EQ(w.total(1060), 3u);
  EXPECT_EQ(w.total(1089), 3u);
  EXPECT_EQ(w.total(1090), 0u);
  // The slot of second 1000 is reused by 1060, 1120...: an old count does not come back.
  w.add(1120, 1);
  EXPECT_EQ(w.total(1120), 1u);
  EXPECT_EQ(w.total(1179), 1u);
}

TEST(SpendRollingWindow, WaitUntilBelowALimit) {
  RollingWindow w;
  w.add(1000, 1);
  w.add(1010, 1);
  w.add(1020, 2);
  struct Case {
    std::int64_t now;
    std::uint64_t limit;
    std::int64_t wait;
  };
  const Case cases[] = {
      {1020, 5, 0},   // below already
      {1020, 4, 40},  // 1000 leaves at 1060
      {1020, 3, 50},  // 1010 leaves at 1070
      {1020, 2, 60},  // the two of 1020 must leave too
      {1020, 1, 60}, {1059, 4, 1}, {1060, 4, 0}, {1060, 3, 10}, {1075, 2, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(w.seconds_until_below(c.now, c.limit), c.wait) << c.now << " " << c.limit;
  }
}

LimitScope scope(config::LimitsConfig limits, std::optional<std::string> profile = {}) {
  return {std::move(profile), limits};
}

TEST(SpendLimits, RequestsPerMinuteLetsNThroughAndRefusesTheNext) {
  config::LimitsConfig l;
  l.requests_per_minute = 3;
  const LimitScope s = scope(l, "laptop");
  ScopeCounters c;
  const std::int64_t t = kMidnight + 100;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(check_limits(s, c, {t + i, 20804})) << i;
    c.requests.add(t + i, 1);
  }
  const auto refusal = check_limits(s, c, {t + 10, 20804});
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, (Refusal{LimitKind::requests_per_minute, "laptop", 3, 3, 50}));
  EXPECT_TRUE(check_limits(s, c, {t + 59, 20804}));
  EXPECT_FALSE(check_limits(s, c, {t + 60, 20804})) << "the first request left the window";
}

TEST(SpendLimits, TokenAndCostLimitsRefuseOnceReachedUntilTheWindowOrDayEnds) {
  config::LimitsConfig l;
  l.tokens_per_minute = 1000;
  l.tokens_per_day = 5000;
  l.cost_per_day = config::MicroUnits{1000000};  // 1.00
  const LimitScope s = scope(l);
  const std::int64_t day = 20804;
  const std::int64_t evening = kMidnight + kDay - 30;  // 23:59:30

  ScopeCounters c;
  c.tokens.add(evening, 999);
  EXPECT_FALSE(check_limits(s, c, {evening, day})) << "999 of 1000: not reached";
  c.tokens.add(evening, 1);
  auto refusal = check_limits(s, c, {evening + 5, day});
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, (Refusal{LimitKind::tokens_per_minute, std::nullopt, 1000, 1000, 55}));

  ScopeCounters daily;
  daily.day_tokens.add(day, 5000);
  refusal = check_limits(s, daily, {evening, day});
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, (Refusal{LimitKind::tokens_per_day, std::nullopt, 5000, 5000, 30}));
  EXPECT_FALSE(check_limits(s, daily, {kMidnight + kDay, day + 1})) << "a new UTC day";

  ScopeCounters costly;
  costly.day_cost.add(day, 999999999999);  // 0.999999999999
  EXPECT_FALSE(check_limits(s, costly, {evening, day}));
  costly.day_cost.add(day, 1);
  refusal = check_limits(s, costly, {evening, day});
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, (Refusal{LimitKind::cost_per_day, std::nullopt, 1000000, 1000000000000, 30}));
  EXPECT_EQ(server::spend::refusal_text(*refusal, "EUR"),
            "global cost_per_day reached: 1.000000 of 1.000000 EUR today (UTC); retry after 30 s");
}

TEST(SpendLimits, OfSeveralRefusingLimitsTheLongestWaitIsReported) {
  config::LimitsConfig l;
  l.requests_per_minute = 1;
  l.tokens_per_day = 10;
  ScopeCounters c;
  const Moment noon{kMidnight + kDay / 2, 20804};
  c.requests.add(noon.second, 1);
  c.day_tokens.add(noon.day, 10);
  const auto refusal = check_limits(scope(l, "ci"), c, noon);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->limit, LimitKind::tokens_per_day);
  EXPECT_EQ(refusal->retry_after, kDay / 2);
  EXPECT_EQ(server::spend::refusal_text(*refusal, "USD"),
            "tokens_per_day of profile \"ci\" reached: 10 of 10 tokens today (UTC); retry after "
            "43200 s");
}

TEST(SpendLimits, ScopesCountRemoteTrafficAndLocalOnlyWhenIncluded) {
  config::Config config;
  config.limits = config::LimitsConfig{};
  config::LimitsConfig with_local;
  with_local.include_local = true;
  config.api_key_profiles = {{"a", "ka", {}, false, std::nullopt, with_local},
                             {"b", "kb", {}, false, std::nullopt, std::nullopt},
                             {"a", "ka2", {}, false, std::nullopt, config::LimitsConfig{}}};
  const server::spend::LimitScopes scopes(config);
  ASSERT_EQ(scopes.all().size(), 2u) << "the second profile named a never authenticates";
  using server::spend::Attempt;
  using server::spend::Traffic;
  auto count = [&](std::optional<std::string_view> profile, Attempt attempt) {
    return scopes.checking(profile, attempt).count;
  };
  EXPECT_EQ(count("a", Attempt::remote), 2u);
  EXPECT_EQ(count("a", Attempt::local), 1u);
  EXPECT_EQ(count("a", Attempt::fallback), 1u) << "only the global map: a's counted it locally";
  EXPECT_EQ(count("b", Attempt::remote), 1u);
  EXPECT_EQ(count("b", Attempt::local), 0u);
  EXPECT_EQ(count(std::nullopt, Attempt::remote), 1u);
  EXPECT_EQ(count("nobody", Attempt::fallback), 1u);
}

}  // namespace
}  // namespace tollgard::test
