// Spend accounting and limits end to end: the real gateway between loopback model servers that
// report usage, with a wall clock the test moves. What the totals say is computed from the
// usage the mocks sent and the configured prices; limits refuse the request that crosses them
// with 429 and the wait the window needs, and let traffic through once it has passed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include "server/spend/ledger.hpp"
#include "support/gateway.hpp"
#include "support/gateway_process.hpp"
#include "support/http1_client.hpp"
#include "support/json_keys.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/model_server.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

namespace tollgard::test {
namespace {

using server::spend::Amounts;
using server::spend::Pico;
using server::spend::Tariff;
using server::spend::TotalsMap;
using server::spend::Traffic;

const std::string kPath = "/v1/chat/completions";
constexpr std::int64_t kDay = 86400;
// 2026-12-17T00:00:00Z, in milliseconds.
constexpr std::int64_t kMidnightMs = 20804 * kDay * 1000;

std::string local_model() { return config::default_model(); }

// A request fast routing leaves remote, and one it sends to the local model with a fallback.
std::string remote_planned(bool stream = false) {
  return chat_body("gpt-4o", "Why does the deployment fail?", stream);
}
std::string local_planned(bool stream = false) {
  return chat_body("gpt-4o", "list the files", stream);
}

Reply answer_with(Usage usage, bool stream, std::string_view model = "gpt-4o") {
  if (stream) return Reply::event_stream(chat_stream_events({"ok"}, model, usage));
  return Reply::chat_completion("ok", model, usage);
}

// A whole answer whose connection closes before its declared length: the local server failed
// to answer, and the request falls back. (A connection closed before any answer would be
// retried by the pool on a fresh one, taking the next scripted answer.)
Reply cut_answer() {
  Reply r = Reply::json(200, R"({"choices":[)");
  r.declared_length = 1000;
  r.ending = Ending::cut;
  return r;
}

net::Headers as_client(std::string_view key) {
  return {{"authorization", fmt::format("Bearer {}", key)}};
}

config::MicroUnits units(std::uint64_t micros) { return config::MicroUnits{micros}; }

Amounts sum(const TotalsMap& totals) {
  Amounts all;
  for (const auto& [key, amounts] : totals) all.add(amounts);
  return all;
}

// The totals of one model, or of one profile, over every other part of the key.
Amounts of_model(const TotalsMap& totals, std::string_view model) {
  Amounts out;
  for (const auto& [key, amounts] : totals) {
    if (key.model == model) out.add(amounts);
  }
  return out;
}
Amounts of_profile(const TotalsMap& totals, std::string_view profile) {
  Amounts out;
  for (const auto& [key, amounts] : totals) {
    if (key.profile == profile) out.add(amounts);
  }
  return out;
}

// The `spend` object of the gateway's /stats document, as written (a valid document with its
// keys in byte order); empty when there is none.
std::string spend_document(Gateway& gw) {
  const auto stats = gw.request("GET", "/stats");
  EXPECT_EQ(key_order_fault(stats.body), "") << stats.body;
  constexpr std::string_view kKey = R"("spend":)";
  const auto at = stats.body.find(kKey);
  const auto end = stats.body.find(R"(,"tool_execution_enabled")");
  if (at == std::string::npos || end == std::string::npos) return {};
  return stats.body.substr(at + kKey.size(), end - at - kKey.size());
}

// One request of the mixed run, with the usage the mock reports and the prices it is counted at.
struct Flow {
  std::string name;
  std::string_view client;
  std::string profile;
  std::string model;
  Traffic traffic;
  Tariff tariff;
  Usage usage;
};

// Prices: "prov" serves gpt-4o at 2.50 / 10.00 per million tokens, the default upstream 1 / 2;
// the reference model is gpt-4o, so local tokens are valued at prov's prices. Profile "dev"
// prefers prov; "ci" has an empty chain and goes to the default upstream.
config::Config priced(const ModelServers& s) {
  config::Config c = s.config();
  c.server.input_price_per_mtok = units(1000000);
  c.server.output_price_per_mtok = units(2000000);
  config::UpstreamConfig prov;
  prov.name = "prov";
  prov.url = s.remote.base_url() + "/v1";
  prov.models = {"gpt-4o"};
  prov.input_price_per_mtok = units(2500000);
  prov.output_price_per_mtok = units(10000000);
  c.upstreams = {prov};
  c.llm.reference_model = "gpt-4o";
  c.api_key_profiles = {{"dev", std::string(keys::kClientKeyA), {"prov"}},
                        {"ci", std::string(keys::kClientKeyB), {}}};
  return c;
}

TEST(SpendAccounting, EveryFlowAddsTheUsageTheServersReportedAtItsPrices) {
  ModelServers s;
  const config::Config config = priced(s);
  const Tariff prov{2500000, 10000000};
  const Tariff fallback_default{1000000, 2000000};
  const std::string_view dev = keys::kClientKeyA;
  const std::string_view ci = keys::kClientKeyB;
  const std::vector<Flow> flows = {
      {"remote whole", dev, "dev", "gpt-4o", Traffic::remote, prov, {100, 20}},
      {"remote stream", ci, "ci", "gpt-4o", Traffic::remote, fallback_default, {30, 7}},
      {"local whole", dev, "dev", local_model(), Traffic::local, prov, {50, 5}},
      {"local stream", ci, "ci", local_model(), Traffic::local, prov, {8, 2}},
      {"fallback whole", dev, "dev", "gpt-4o", Traffic::remote, prov, {11, 3}},
      {"fallback stream", ci, "ci", "gpt-4o", Traffic::remote, fallback_default, {40, 4}},
      {"bypass", dev, "dev", "gpt-4o", Traffic::remote, prov, {5, 5}},
  };
  // The mocks' answers, in the order the requests reach them.
  s.remote.enqueue(kPath, answer_with(flows[0].usage, false));
  s.remote.enqueue(kPath, answer_with(flows[1].usage, true));
  s.local.enqueue(kPath, answer_with(flows[2].usage, false, local_model()));
  s.local.enqueue(kPath, answer_with(flows[3].usage, true, local_model()));
  s.local.enqueue(kPath, cut_answer());
  s.remote.enqueue(kPath, answer_with(flows[4].usage, false));
  s.local.enqueue(kPath, Reply::context_overflow());
  s.remote.enqueue(kPath, answer_with(flows[5].usage, true));
  s.remote.enqueue(kPath, answer_with(flows[6].usage, false));

  Gateway gw(config);
  EXPECT_EQ(gw.chat(remote_planned(), as_client(dev)).status, 200u);
  EXPECT_EQ(gw.chat(remote_planned(true), as_client(ci)).status, 200u);
  EXPECT_EQ(gw.chat(local_planned(), as_client(dev)).status, 200u);
  EXPECT_EQ(gw.chat(chat_body(local_model(), "hello", true), as_client(ci)).status, 200u);
  EXPECT_EQ(gw.chat(local_planned(), as_client(dev)).status, 200u);
  EXPECT_EQ(gw.chat(local_planned(true), as_client(ci)).status, 200u);
  net::Headers bypass = as_client(dev);
  bypass.push_back({"x-tollgard-bypass", "true"});
  EXPECT_EQ(gw.chat(local_planned(), bypass).status, 200u);
  ASSERT_EQ(s.remote.requests().size(), 5u);
  ASSERT_EQ(s.local.requests().size(), 4u);

  // What each flow should have added, from the mocks' usage and the prices.
  TotalsMap expected;
  for (const Flow& f : flows) {
    const Pico charge = f.tariff.charge(f.usage.prompt_tokens, f.usage.completion_tokens);
    Amounts a{1, f.usage.prompt_tokens, f.usage.completion_tokens, 0, 0};
    (f.traffic == Traffic::remote ? a.cost : a.saved) = charge;
    server::spend::add_to(expected, {f.profile, f.model, f.traffic}, a);
  }
  const auto snapshot = gw.state().spend->snapshot();
  EXPECT_EQ(snapshot.store, "memory");
  EXPECT_EQ(snapshot.tally.today_totals, expected);
  EXPECT_EQ(snapshot.tally.all_time, expected);
  const Amounts all = sum(expected);
  EXPECT_EQ(all.requests, 7u);
  EXPECT_EQ(all.cost, Pico{662000000}) << "0.000662";
  EXPECT_EQ(all.saved, Pico{215000000}) << "0.000215";

  const std::string doc = spend_document(gw);
  EXPECT_NE(doc.find(R"("currency":"USD")"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("today":{"by_model":{"gpt-4o":{"cost":0.000662,"input_tokens":186,)"
                     R"("output_tokens":39,"requests":5,"saved":0.000000})"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"("by_profile":{"ci":{"cost":0.000092,"input_tokens":78,)"
                     R"("output_tokens":13,"requests":3,"saved":0.000040})"),
            std::string::npos)
      << doc;
  EXPECT_EQ(of_model(expected, local_model()).saved, Pico{215000000});
  EXPECT_EQ(of_profile(expected, "dev").cost, Pico{570000000});
}

// Without a spend section, prices or limits there is no ledger, no "spend" key and no file; a
// spend section without a store keeps its totals in the per-user state directory.
TEST(SpendAccounting, OffUnlessConfiguredAndNothingWrittenUnlessAsked) {
  TempDir state;
  ASSERT_EQ(setenv("XDG_STATE_HOME", state.path().c_str(), 1), 0);
  const auto default_file = state.path() / "tollgard" / "spend.sqlite3";
  ModelServers s;
  s.remote.set_default(kPath, answer_with({3, 4}, false));
  {
    Gateway gw(s.config());
    EXPECT_EQ(gw.chat(remote_planned()).status, 200u);
    EXPECT_FALSE(gw.state().spend);
    EXPECT_EQ(gw.request("GET", "/stats").body.find("\"spend\""), std::string::npos);
  }
  {
    config::Config prices_only = s.config();
    prices_only.server.output_price_per_mtok = units(1);
    Gateway gw(prices_only);
    EXPECT_EQ(gw.chat(remote_planned()).status, 200u);
    EXPECT_NE(spend_document(gw).find(R"("store":"memory")"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(state.path() / "tollgard")) << "memory only";
  {
    config::Config with_section = s.config();
    with_section.spend = config::SpendConfig{};
    Gateway gw(with_section);
    EXPECT_EQ(gw.chat(remote_planned()).status, 200u);
    EXPECT_NE(spend_document(gw).find(R"("store":"sqlite")"), std::string::npos);
  }
  EXPECT_TRUE(std::filesystem::exists(default_file));
}

// --- Limits ---

struct LimitCase {
  std::string name;
  config::LimitsConfig limits;
  // The answers' usage: 60 input tokens, no output, at 1.00 per million input tokens.
  // Requests let through before the crossing one, and the crossing one's refusal.
  std::string limit;
  std::int64_t spacing_ms;   // between the requests let through
  std::int64_t retry_after;  // what the crossing request is told
  std::int64_t then_ms;      // when, after the refusal, the next request goes through
};

TEST(SpendLimits, EachLimitRefusesTheRequestThatCrossesItUntilItsWindowLetsItThrough) {
  const std::int64_t start = kMidnightMs + 10 * 3600 * 1000 + 250;  // 10:00:00.250
  const std::int64_t to_midnight_s = 14 * 3600;                     // from 10:00:00
  std::vector<LimitCase> cases;
  {
    config::LimitsConfig l;
    l.requests_per_minute = 2;
    // Let through at 10:00:00 and 10:00:10; refused at 10:00:20: the first leaves at 10:01:00.
    cases.push_back({"requests_per_minute", l, "requests_per_minute", 10000, 40, 40000});
  }
  {
    config::LimitsConfig l;
    l.tokens_per_minute = 100;
    // 60 tokens at 10:00:00 and 60 at 10:00:10 reach 100.
    cases.push_back({"tokens_per_minute", l, "tokens_per_minute", 10000, 40, 40000});
  }
  {
    config::LimitsConfig l;
    l.tokens_per_day = 120;
    cases.push_back({"tokens_per_day", l, "tokens_per_day", 10000, to_midnight_s - 20,
                     (to_midnight_s - 20) * 1000});
  }
  {
    config::LimitsConfig l;
    l.cost_per_day = units(120);  // 0.000120: two requests of 60 tokens at 1.00 per million
    cases.push_back({"cost_per_day", l, "cost_per_day", 10000, to_midnight_s - 20,
                     (to_midnight_s - 20) * 1000});
  }
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModelServers s;
    s.remote.set_default(kPath, answer_with({60, 0}, false));
    config::Config config = s.config();
    config.server.input_price_per_mtok = units(1000000);
    config.api_key_profiles = {
        {"agent", std::string(keys::kClientKeyA), {}, false, std::nullopt, c.limits},
        {"human", std::string(keys::kClientKeyB), {}}};
    ManualClock clock(start);
    Gateway gw(config, {}, clock.clock());
    const auto agent = as_client(keys::kClientKeyA);

    EXPECT_EQ(gw.chat(remote_planned(), agent).status, 200u);
    clock.advance_ms(c.spacing_ms);
    EXPECT_EQ(gw.chat(remote_planned(), agent).status, 200u);
    clock.advance_ms(c.spacing_ms);
    const auto refused = gw.chat(remote_planned(), agent);
    EXPECT_EQ(refused.status, 429u) << refused.body;
    EXPECT_EQ(net::find_header(refused.headers, "retry-after"), std::to_string(c.retry_after));
    EXPECT_NE(refused.body.find(R"("code":"LIMIT_EXCEEDED")"), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find(c.limit + R"( of profile \"agent\" reached)"), std::string::npos)
        << refused.body;
    EXPECT_EQ(refused.body.find(keys::kClientKeyA), std::string::npos);
    EXPECT_EQ(s.remote.requests().size(), 2u) << "nothing is sent for a refused request";
    // Another profile's traffic is not this profile's limit's business.
    EXPECT_EQ(gw.chat(remote_planned(), as_client(keys::kClientKeyB)).status, 200u);

    // A moment before the window lets it through it is still refused, with the wait left.
    clock.advance_ms(c.then_ms - 250 - 1);
    const auto early = gw.chat(remote_planned(), agent);
    EXPECT_EQ(early.status, 429u);
    EXPECT_EQ(net::find_header(early.headers, "retry-after"), "1");
    clock.advance_ms(1);
    EXPECT_EQ(gw.chat(remote_planned(), agent).status, 200u);

    const auto refusals = gw.state().spend->snapshot().tally.refusals;
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals.begin()->second, 2u);
    EXPECT_NE(spend_document(gw).find(fmt::format(
                  R"("refusals":{{"global":{{}},"profiles":{{"agent":{{"{}":2}}}},"total":2}})",
                  c.limit)),
              std::string::npos);
  }
}

// The global limits count every client's remote traffic together; local traffic counts only
// where a map includes it.
TEST(SpendLimits, GlobalLimitsCountEveryClientAndLocalTrafficOnlyWhenIncluded) {
  ModelServers s;
  s.remote.set_default(kPath, answer_with({1, 1}, false));
  s.local.set_default(kPath, answer_with({1, 1}, false, local_model()));
  ManualClock clock(kMidnightMs + 1000);
  {
    config::Config config = s.config();
    config.limits = config::LimitsConfig{};
    config.limits->requests_per_minute = 2;
    Gateway gw(config, {}, clock.clock());
    EXPECT_EQ(gw.chat(remote_planned()).status, 200u);
    EXPECT_EQ(gw.chat(chat_body(local_model(), "hi")).status, 200u);
    EXPECT_EQ(gw.chat(chat_body(local_model(), "hi")).status, 200u);
    EXPECT_EQ(gw.chat(remote_planned()).status, 200u);
    const auto refused = gw.chat(remote_planned());
    EXPECT_EQ(refused.status, 429u);
    EXPECT_NE(refused.body.find("global requests_per_minute reached: 2 of 2 requests"),
              std::string::npos)
        << refused.body;
    EXPECT_EQ(gw.chat(chat_body(local_model(), "hi")).status, 200u) << "local is not limited";
  }
  {
    config::Config config = s.config();
    config.limits = config::LimitsConfig{};
    config.limits->requests_per_minute = 2;
    config.limits->include_local = true;
    Gateway gw(config, {}, clock.clock());
    EXPECT_EQ(gw.chat(chat_body(local_model(), "hi")).status, 200u);
    EXPECT_EQ(gw.chat(remote_planned()).status, 200u);
    EXPECT_EQ(gw.chat(chat_body(local_model(), "hi")).status, 429u);
  }
}

// A request fast-routed to the local model is checked as local traffic; its fallback to the
// remote side is checked against the remote limits when it would be sent, and refused with
// 429 instead of being sent when they are reached.
TEST(SpendLimits, AFallbackIsCheckedAsRemoteTrafficWhenItWouldBeSent) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "whole");
    ModelServers s;
    s.remote.set_default(kPath, answer_with({1, 1}, stream));
    config::Config config = s.config();
    config::LimitsConfig l;
    l.requests_per_minute = 1;
    config.api_key_profiles = {
        {"agent", std::string(keys::kClientKeyA), {}, false, std::nullopt, l}};
    ManualClock clock(kMidnightMs);
    Gateway gw(config, {}, clock.clock());
    const auto agent = as_client(keys::kClientKeyA);
    EXPECT_EQ(gw.chat(remote_planned(stream), agent).status, 200u);
    // Served locally: the remote limit does not stand in the way.
    s.local.enqueue(kPath, answer_with({1, 1}, stream, local_model()));
    EXPECT_EQ(gw.chat(local_planned(stream), agent).status, 200u);
    // The local model fails: the fallback would be the second remote request of the minute.
    s.local.enqueue(kPath, stream ? Reply::context_overflow() : cut_answer());
    const auto refused = gw.chat(local_planned(stream), agent);
    EXPECT_EQ(refused.status, 429u) << refused.body;
    EXPECT_EQ(net::find_header(refused.headers, "retry-after"), "60");
    EXPECT_EQ(s.remote.requests().size(), 1u);
    EXPECT_EQ(s.local.requests().size(), 2u);
  }
}

// --- The SQLite store ---

TEST(SpendSqlite, TotalsAndDayCountersSurviveARestart) {
  TempDir dir;
  ModelServers s;
  s.remote.set_default(kPath, answer_with({60, 40}, false));
  config::Config config = s.config();
  config.server.input_price_per_mtok = units(1000000);
  config.server.output_price_per_mtok = units(3000000);
  config.limits = config::LimitsConfig{};
  config.limits->tokens_per_day = 200;
  config.spend = config::SpendConfig{};
  config.spend->store = config::SpendStore{config::SpendStore::Kind::sqlite,
                                           (dir / "state" / "spend.sqlite3").string()};
  ManualClock clock(kMidnightMs + 3600 * 1000);
  {
    Gateway gw(config, {}, clock.clock());
    EXPECT_EQ(gw.chat(remote_planned()).status, 200u);
    EXPECT_EQ(gw.chat(remote_planned()).status, 200u);
  }
  clock.advance_ms(60 * 1000);
  {
    Gateway gw(config, {}, clock.clock());
    const auto snapshot = gw.state().spend->snapshot();
    EXPECT_EQ(snapshot.store, "sqlite");
    const Amounts all = sum(snapshot.tally.all_time);
    EXPECT_EQ(all.requests, 2u);
    EXPECT_EQ(all.input_tokens, 120u);
    EXPECT_EQ(all.cost, Pico{2 * (60 * 1000000 + 40 * 3000000)});
    EXPECT_EQ(sum(snapshot.tally.today_totals), all);
    // The day's 200 tokens were counted before the restart: the limit holds.
    const auto refused = gw.chat(remote_planned());
    EXPECT_EQ(refused.status, 429u) << refused.body;
    EXPECT_NE(refused.body.find("200 of 200 tokens today"), std::string::npos) << refused.body;
    EXPECT_NE(spend_document(gw).find(R"("since":"2026-12-17")"), std::string::npos);
  }
  clock.advance_ms(kDay * 1000);
  {
    Gateway gw(config, {}, clock.clock());
    EXPECT_EQ(gw.chat(remote_planned()).status, 200u) << "a new UTC day";
    const auto snapshot = gw.state().spend->snapshot();
    EXPECT_EQ(sum(snapshot.tally.today_totals).requests, 1u);
    EXPECT_EQ(sum(snapshot.tally.all_time).requests, 3u);
    EXPECT_NE(spend_document(gw).find(R"("day":"2026-12-18")"), std::string::npos);
  }
}

// --- The Redis store ---

config::Config on_redis(config::Config config, const RedisServer& redis,
                        config::OnStoreError on_error = config::OnStoreError::allow) {
  config.spend = config::SpendConfig{};
  auto store = config::spend_store_from(redis.store());
  if (!store) throw std::runtime_error("bad store text " + redis.store());
  config.spend->store = *store;
  config.spend->on_store_error = on_error;
  return config;
}

// Two gateways on one Redis: a request let through by one counts against the other's window,
// and the tokens one counted reach the other's day limit once written.
TEST(SpendRedis, TwoGatewaysEnforceOneBudget) {
  RedisServer redis;
  ModelServers s;
  s.remote.set_default(kPath, answer_with({70, 0}, false));
  config::Config config = s.config();
  config::LimitsConfig l;
  l.requests_per_minute = 3;
  l.tokens_per_day = 200;
  config.api_key_profiles = {{"agent", std::string(keys::kClientKeyA), {}, false, std::nullopt, l}};
  config.server.input_price_per_mtok = units(2000000);
  config = on_redis(config, redis);
  ManualClock clock(kMidnightMs + 8 * 3600 * 1000);
  Gateway a(config, {}, clock.clock());
  Gateway b(config, {}, clock.clock());
  const auto agent = as_client(keys::kClientKeyA);

  EXPECT_EQ(a.chat(remote_planned(), agent).status, 200u);
  EXPECT_EQ(b.chat(remote_planned(), agent).status, 200u);
  clock.advance_ms(5000);
  EXPECT_EQ(a.chat(remote_planned(), agent).status, 200u);
  const auto refused = b.chat(remote_planned(), agent);
  EXPECT_EQ(refused.status, 429u) << refused.body;
  EXPECT_EQ(net::find_header(refused.headers, "retry-after"), "55");
  EXPECT_NE(refused.body.find("3 of 3 requests in the last 60 seconds"), std::string::npos)
      << refused.body;
  EXPECT_EQ(s.remote.requests().size(), 3u);

  // 210 tokens counted by the two, written: the day's budget is spent for both.
  a.state().spend->flush();
  b.state().spend->flush();
  clock.advance_ms(60 * 1000);
  const auto spent = a.chat(remote_planned(), agent);
  EXPECT_EQ(spent.status, 429u) << spent.body;
  EXPECT_NE(spent.body.find("210 of 200 tokens today"), std::string::npos) << spent.body;

  // The shared totals: /stats of either gateway shows all three requests once read back.
  a.state().spend->flush();
  const Amounts all = sum(a.state().spend->snapshot().tally.all_time);
  EXPECT_EQ(all.requests, 3u);
  EXPECT_EQ(all.input_tokens, 210u);
  EXPECT_EQ(all.cost, Pico{210 * 2000000});
  EXPECT_NE(spend_document(a).find(R"("store":"redis")"), std::string::npos);
  EXPECT_EQ(redis.hget("tollgard:t:all", "rRp5:agentgpt-4o"), "3");
}

// Redis goes away mid-run: with allow the gateway serves on, unchecked, and counts the errors;
// with refuse it answers 503 until Redis is back.
TEST(SpendRedis, AStoppedRedisIsAllowedOrRefusedAsConfigured) {
  ModelServers s;
  s.remote.set_default(kPath, answer_with({1, 1}, false));
  config::Config base = s.config();
  base.limits = config::LimitsConfig{};
  base.limits->requests_per_minute = 100;
  for (const auto on_error : {config::OnStoreError::allow, config::OnStoreError::refuse}) {
    const bool allow = on_error == config::OnStoreError::allow;
    SCOPED_TRACE(allow ? "allow" : "refuse");
    RedisServer redis;
    Gateway gw(on_redis(base, redis, on_error));
    LogCapture logs;
    const std::size_t sent_before = s.remote.requests().size();
    EXPECT_EQ(gw.chat(remote_planned()).status, 200u);
    redis.stop();
    // The next write finds Redis gone; until then the allowance Redis granted with the first
    // request would let requests through.
    gw.state().spend->flush();
    for (int i = 0; i < 3; ++i) {
      const auto answer = gw.chat(remote_planned());
      if (allow) {
        EXPECT_EQ(answer.status, 200u) << answer.body;
      } else {
        EXPECT_EQ(answer.status, 503u) << answer.body;
        EXPECT_NE(answer.body.find(R"("code":"SPEND_STORE_UNAVAILABLE")"), std::string::npos);
      }
    }
    EXPECT_GE(gw.state().spend->snapshot().tally.store_errors, 1u);
    const auto line = logs.first_record("spend store");
    ASSERT_TRUE(line);
    EXPECT_NE(line->message.find(std::to_string(redis.port())), std::string::npos) << line->message;
    // Back again: the next write reconnects, and requests are checked again.
    redis.start();
    gw.state().spend->flush();
    EXPECT_EQ(gw.chat(remote_planned()).status, 200u);
    EXPECT_EQ(s.remote.requests().size() - sent_before, allow ? 5u : 2u);
  }
}

// A Redis that accepts and never answers holds no request longer than the time-out, and what
// was counted meanwhile is written once it answers again.
TEST(SpendRedis, APausedRedisDelaysNoRequestBeyondTheTimeoutAndLosesNoCount) {
  RedisServer redis;
  ModelServers s;
  s.remote.set_default(kPath, answer_with({4, 6}, false));
  config::Config config = s.config();
  config.limits = config::LimitsConfig{};
  config.limits->requests_per_minute = 100;
  config = on_redis(config, redis);
  config.spend->redis_timeout_ms = 50;
  Gateway gw(config);
  EXPECT_EQ(gw.chat(remote_planned()).status, 200u);
  gw.state().spend->flush();

  redis.pause();
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(gw.chat(remote_planned()).status, 200u);
    // Without the time-out the request would wait for as long as Redis stays paused.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  redis.resume();
  gw.state().spend->flush();
  EXPECT_EQ(redis.hget("tollgard:t:all", "rR-gpt-4o"), "4");
  EXPECT_EQ(redis.hget("tollgard:t:all", "iR-gpt-4o"), "16");
}

// --- The real binary ---

// The sums of the stored totals: requests, input tokens and cost.
std::vector<std::int64_t> stored_sums(const std::string& path) {
  sqlite3* db = nullptr;
  std::vector<std::int64_t> sums;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT sum(requests), sum(input_tokens), sum(cost_pico) "
                           "FROM spend_totals",
                           -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW) {
      for (int i = 0; i < 3; ++i) sums.push_back(sqlite3_column_int64(query, i));
    }
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return sums;
}

// A reload keeps the limits the gateway started with, and says so, while a new price applies
// at once; SIGTERM ends the process only after the counts are written.
TEST(SpendProcess, AReloadKeepsTheLimitsAndATerminationSignalWritesTheCounts) {
  ModelServer upstream;
  upstream.set_default(kPath, Reply::chat_completion("ok", "gpt-4o", Usage{10, 0}));
  auto config_text = [&](std::string_view price, std::string_view requests_per_minute) {
    return fmt::format(
        "server:\n  bind: \"127.0.0.1:0\"\nrouting:\n  fast_local_intents: []\n"
        "upstreams:\n  - name: provider\n    url: \"{}/v1\"\n    models: [gpt-4o]\n"
        "    input_price_per_mtok: {}\n"
        "limits:\n  requests_per_minute: {}\n"
        "spend:\n  store: \"sqlite:spend.sqlite3\"\n",
        upstream.base_url(), price, requests_per_minute);
  };
  GatewayProcess gateway(config_text("1", "2"));
  auto chat = [&] {
    return http1_exchange(gateway.port(), http1_request("POST", "/v1/chat/completions",
                                                        {{"content-type", "application/json"}},
                                                        chat_body("gpt-4o", "hello")));
  };
  EXPECT_EQ(chat().status, 200u);
  gateway.write_config(config_text("3", "100"));
  gateway.signal(SIGHUP);
  ASSERT_TRUE(gateway.wait_for_out("spend and limits need a restart")) << gateway.process().out();
  EXPECT_EQ(chat().status, 200u);
  EXPECT_EQ(chat().status, 429u) << "the running limit of two requests a minute holds";

  gateway.signal(SIGTERM);
  const ProcessExit exit = gateway.process().wait();
  EXPECT_EQ(exit.signal, SIGTERM);
  // 10 tokens at 1.00 per million, then 10 at 3.00 after the reload.
  EXPECT_EQ(stored_sums((gateway.dir() / "spend.sqlite3").string()),
            (std::vector<std::int64_t>{2, 20, 10 * 1000000 + 10 * 3000000}));
}

}  // namespace
}  // namespace tollgard::test
