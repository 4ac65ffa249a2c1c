// The statistics store, its recording operations, and the /stats and /health documents.
#include "server/stats/stats.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server/spend/ledger.hpp"
#include "server/stats/health_endpoint.hpp"
#include "server/stats/request_counter.hpp"
#include "server/stats/shared_stats.hpp"
#include "server/stats/stats_endpoint.hpp"
#include "support/json_keys.hpp"

namespace tollgard::server::stats {

// Failures show the store as its /stats document, which names every counter.
void PrintTo(const Stats& stats, std::ostream* os) {
  *os << render_stats(stats, 0, config::Config{});
}

namespace {

using test::key_order_fault;

// std::get throws if the body holds another alternative, so using this also checks that the
// response carries a plain string.
std::string body_of(const net::Response& response) { return std::get<std::string>(response.body); }

// One operation or sequence under test, paired with the state it must leave. Both functions start
// from a default store, and the stores are compared whole, so a counter changed by mistake fails
// the case too.
struct RecordCase {
  const char* name;
  std::function<void(Stats&)> record;
  std::function<void(Stats&)> expect;  // applied to a fresh store
};

TEST(StatsRecording, EachOperationChangesExactlyItsCounters) {
  const RecordCase cases[] = {
      {"llm", [](Stats& s) { s.record_llm("m", "p", 10, 5); },
       [](Stats& e) {
         e.llm_requests = 1;
         e.llm_input_tokens = 10;
         e.llm_output_tokens = 5;
         // The order is requests, stream requests, input tokens, output tokens, rate limits.
         // Profile entries have the same four numbers without the rate limits.
         e.per_model["m"] = {1, 0, 10, 5, {}};
         e.per_profile["p"] = {1, 0, 10, 5};
       }},
      {"remote", [](Stats& s) { s.record_remote("m", "p", 10, 5); },
       [](Stats& e) {
         e.remote_requests = 1;
         e.remote_input_tokens = 10;
         e.remote_output_tokens = 5;
         e.per_model["m"] = {1, 0, 10, 5, {}};
         e.per_profile["p"] = {1, 0, 10, 5};
       }},
      {"bypass counts apart from remote requests, tokens with remote tokens",
       [](Stats& s) { s.record_bypass("m", "p", 10, 5); },
       [](Stats& e) {
         // A bypass has its own request counter but no token counters of its own. In the model and
         // profile entries it counts as an ordinary request.
         e.bypass_requests = 1;
         e.remote_input_tokens = 10;
         e.remote_output_tokens = 5;
         e.per_model["m"] = {1, 0, 10, 5, {}};
         e.per_profile["p"] = {1, 0, 10, 5};
       }},
      {"remote stream, then its usage",
       [](Stats& s) {
         s.record_stream("m", "p");
         // Opening the stream counts the request and the later usage adds just the tokens, so the
         // pair gives one stream request, not two.
         s.record_stream_usage("m", "p", false, 7, 3);
       },
       [](Stats& e) {
         e.remote_stream_requests = 1;
         e.remote_stream_input_tokens = 7;
         e.remote_stream_output_tokens = 3;
         e.per_model["m"] = {0, 1, 7, 3, {}};
         e.per_profile["p"] = {0, 1, 7, 3};
       }},
      {"local stream, then its usage",
       [](Stats& s) {
         s.record_llm_stream("m", "p");
         // The true flag picks the llm stream totals. The model and profile entries come out the
         // same as for a remote stream.
         s.record_stream_usage("m", "p", true, 7, 3);
       },
       [](Stats& e) {
         e.llm_stream_requests = 1;
         e.llm_stream_input_tokens = 7;
         e.llm_stream_output_tokens = 3;
         e.per_model["m"] = {0, 1, 7, 3, {}};
         e.per_profile["p"] = {0, 1, 7, 3};
       }},
      {"without a profile no profile entry appears",
       [](Stats& s) {
         s.record_llm("m", std::nullopt, 1, 1);
         s.record_remote("m", std::nullopt, 1, 1);
         s.record_bypass("m", std::nullopt, 1, 1);
         s.record_stream("m", std::nullopt);
         s.record_llm_stream("m", std::nullopt);
         s.record_stream_usage("m", std::nullopt, false, 1, 1);
       },
       [](Stats& e) {
         e.llm_requests = 1;
         e.llm_input_tokens = e.llm_output_tokens = 1;
         e.remote_requests = 1;
         e.bypass_requests = 1;
         // One token each way from the remote request and one from the bypass.
         e.remote_input_tokens = e.remote_output_tokens = 2;
         e.remote_stream_requests = 1;
         e.llm_stream_requests = 1;
         e.remote_stream_input_tokens = e.remote_stream_output_tokens = 1;
         // Three requests from llm, remote and bypass, and two streams. Each of those three
         // requests and the usage call adds one token each way, which makes 4 and 4.
         e.per_model["m"] = {3, 2, 4, 4, {}};
       }},
      {"stream usage alone changes no request counter",
       [](Stats& s) { s.record_stream_usage("m", "p", false, 4, 2); },
       [](Stats& e) {
         e.remote_stream_input_tokens = 4;
         e.remote_stream_output_tokens = 2;
         // The entries are created by the usage call itself, with both request counts left at
         // zero.
         e.per_model["m"] = {0, 0, 4, 2, {}};
         e.per_profile["p"] = {0, 0, 4, 2};
       }},
      {"mid-stream error", [](Stats& s) { s.record_stream_error(); },
       [](Stats& e) { e.stream_mid_errors = 1; }},
      {"models and profiles are keyed byte for byte",
       [](Stats& s) {
         s.record_remote("gpt", "Team", 1, 2);
         s.record_remote("GPT", "team", 3, 4);
         s.record_remote("gpt", "Team", 5, 6);
       },
       [](Stats& e) {
         e.remote_requests = 3;
         e.remote_input_tokens = 9;
         e.remote_output_tokens = 12;
         // Adds the first and third calls: 1 + 5 = 6 input and 2 + 6 = 8 output tokens. The
         // differently cased names keep entries of their own.
         e.per_model["gpt"] = {2, 0, 6, 8, {}};
         e.per_model["GPT"] = {1, 0, 3, 4, {}};
         e.per_profile["Team"] = {2, 0, 6, 8};
         e.per_profile["team"] = {1, 0, 3, 4};
       }},
  };
  for (const auto& c : cases) {
    Stats actual;
    c.record(actual);
    Stats expected;
    c.expect(expected);
    // A mismatch prints both stores through PrintTo, as /stats documents.
    EXPECT_EQ(actual, expected) << c.name;
    // Comparing two stores would not notice a default that is not zero, so the local counters are
    // also checked against a literal.
    EXPECT_EQ(actual.local_requests, 0u) << c.name;
    EXPECT_EQ(actual.local_input_tokens_estimated, 0u) << c.name;
  }
}

TEST(StatsRecording, RateLimitsKeepTheNewestVisibleValuePerLowerCaseName) {
  Stats stats;
  stats.record_rate_limits("m", {{"x-ratelimit-remaining-requests", "99"},
                                 {"X-RateLimit-Limit-Tokens", "1000"},
                                 {"x-request-limit-day", "50"},
                                 {"ratelimit-limit", "7"},
                                 {"x-ratelimit-reset", "1s"},
                                 {"content-type", "application/json"}});
  // The second call updates the stored map and does not replace it: the reset value survives
  // although its new value is refused.
  stats.record_rate_limits("m", {{"x-ratelimit-remaining-requests", "98"},
                                 {"x-ratelimit-reset", "caf\xc3\xa9"},
                                 {"x-ratelimit-limit-tokens", "a\tb"},
                                 {"x-request-limit-day", "49"},
                                 {"X-REQUEST-LIMIT-DAY", "48"}});

  // The whole map is compared, so this also shows that ratelimit-limit, which lacks the x- prefix,
  // and content-type were not kept.
  const std::map<std::string, std::string, std::less<>> expected{
      {"x-ratelimit-limit-tokens", "a\tb"},  // tab is allowed; lower-case name replaced
      {"x-ratelimit-remaining-requests", "98"},
      {"x-ratelimit-reset", "1s"},    // a non-ASCII value is skipped, the old one stays
      {"x-request-limit-day", "48"},  // the last value visited wins
  };
  EXPECT_EQ(stats.per_model.at("m").rate_limits, expected);
  // Storing rate limits does not count as a request.
  EXPECT_EQ(stats.per_model.at("m").requests, 0u);
}

TEST(StatsRecording, RateLimitsAloneListTheModelWithZeroCounters) {
  Stats stats;
  // No header here qualifies, yet the model still gets an entry, with an empty rate limit map.
  stats.record_rate_limits("quiet", {{"content-type", "text/plain"}});
  ASSERT_EQ(stats.per_model.count("quiet"), 1u);
  EXPECT_EQ(stats.per_model.at("quiet"), ModelStats{});
  EXPECT_TRUE(stats.per_profile.empty());
}

// The configuration shared by the document and concurrency tests. Its two upstreams differ in what
// they set, so that both forms of the optional fields are rendered.
config::Config two_upstreams() {
  config::Config config;
  config::UpstreamConfig first;
  first.name = "first";
  first.url = "https://one.example/v1";
  // The word in this key is what the leak check searches for, and the quotes would need escaping
  // if the key were ever written out.
  first.api_key = "sk-secret-\"one\"";
  first.models = {"m1", "m2"};
  config::UpstreamConfig second;
  second.name = "second";
  second.url = "http://127.0.0.1:9000/v1";
  second.api_key = "";  // present although empty
  // The first upstream leaves this unset and is rendered with null.
  second.user_agent = "agent/1.0";
  config.upstreams = {first, second};
  // Differs from the default, which the document of a default Config shows as true.
  config.image_pipeline.enabled = false;
  return config;
}

TEST(StatsDocument, FreshStoreReportsZerosAndTheConfiguration) {
  const config::Config config = two_upstreams();
  const std::string body = render_stats(Stats{}, 0, config);
  // Compares the full text, so key order, spacing and the form of numbers are fixed as well. A new
  // field in the document has to be added here.
  EXPECT_EQ(
      body,
      R"({"image_pipeline_enabled":false,)"
      R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,)"
      R"("stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
      R"("local":{"input_tokens_estimated":0,"requests":0},)"
      R"("local_llm":"http://localhost:8081/v1/chat/completions",)"
      R"("per_model":{},"per_profile":{},)"
      R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
      R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,)"
      R"("stream_requests":0,"total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
      R"("requests_processed":0,"tool_execution_enabled":true,)"
      R"("upstream":"https://api.openai.com/v1",)"
      R"("upstreams":[)"
      R"({"has_api_key":true,"models":["m1","m2"],"name":"first",)"
      R"("url":"https://one.example/v1","user_agent":null},)"
      R"({"has_api_key":true,"models":[],"name":"second",)"
      R"("url":"http://127.0.0.1:9000/v1","user_agent":"agent/1.0"}]})");
  // The comparison above already rules this out, but a failure here says plainly that a key
  // leaked.
  EXPECT_EQ(body.find("secret"), std::string::npos) << "an upstream key was shown";
}

TEST(StatsDocument, RecordedTrafficIsReportedWithTotalsAndSortedNames) {
  Stats stats;
  // With the stream usage below, alpha reaches 10 + 7 = 17 input and 5 + 3 = 8 output tokens, 25
  // in total. The remote totals are the same, because the rest of the traffic is local.
  stats.record_bypass("alpha", "ops", 10, 5);
  // Zeta gets 1 + 4 = 5 input and 2 + 6 = 8 output tokens. It is listed before alpha because
  // upper-case letters have smaller byte values.
  stats.record_llm("Zeta", std::nullopt, 1, 2);
  stats.record_stream("alpha", "Dev");
  stats.record_stream_usage("alpha", "Dev", false, 7, 3);
  stats.record_llm_stream("Zeta", std::nullopt);
  stats.record_stream_usage("Zeta", std::nullopt, true, 4, 6);
  stats.record_stream_error();
  stats.record_rate_limits("alpha", {{"x-ratelimit-reset", "2s"}, {"X-RateLimit-Limit", "9"}});

  // The 42 is passed in and reported as it is; it is not derived from the recorded requests.
  const std::string body = render_stats(stats, 42, config::Config{});
  EXPECT_EQ(
      body,
      R"({"image_pipeline_enabled":true,)"
      R"("llm":{"input_tokens":1,"output_tokens":2,"requests":1,"stream_input_tokens":4,)"
      R"("stream_output_tokens":6,"stream_requests":1,"total_tokens":13},)"
      R"("local":{"input_tokens_estimated":0,"requests":0},)"
      R"("local_llm":"http://localhost:8081/v1/chat/completions",)"
      R"("per_model":{)"
      R"("Zeta":{"input_tokens":5,"output_tokens":8,"rate_limits":{},"requests":1,)"
      R"("stream_requests":1,"total_tokens":13},)"
      R"("alpha":{"input_tokens":17,"output_tokens":8,)"
      R"("rate_limits":{"x-ratelimit-limit":"9","x-ratelimit-reset":"2s"},)"
      R"("requests":1,"stream_requests":1,"total_tokens":25}},)"
      R"("per_profile":{)"
      R"("Dev":{"input_tokens":7,"output_tokens":3,"requests":0,"stream_requests":1,"total_tokens":10},)"
      R"("ops":{"input_tokens":10,"output_tokens":5,"requests":1,"stream_requests":0,"total_tokens":15}},)"
      R"("remote":{"bypass_requests":1,"input_tokens":10,"output_tokens":5,"requests":0,)"
      R"("stream_input_tokens":7,"stream_mid_errors":1,"stream_output_tokens":3,)"
      R"("stream_requests":1,"total_input_tokens":17,"total_output_tokens":8,"total_tokens":25},)"
      R"("requests_processed":42,"tool_execution_enabled":true,)"
      R"("upstream":"https://api.openai.com/v1","upstreams":[]})");
}

TEST(StatsDocument, KeysAreInByteOrderAtEveryLevelForAnyNames) {
  Stats stats;
  // Names that sort differently by bytes than by letters or by length.
  for (const char* name : {"b", "B", "a-b", "a", "ab", "\xc3\xa9", "~", "a b", "quote\"d", ""}) {
    // The same name is used for model and profile, so both maps get the full set of awkward keys,
    // including an empty one and one that needs JSON escaping.
    stats.record_remote(name, name, 1, 1);
    // Header names are stored in lower case, so for the model named a the first two headers end up
    // under one key.
    stats.record_rate_limits(
        name,
        {{std::string("x-ratelimit-") + name, "v"}, {"x-ratelimit-A", "v"}, {"x-ratelimit-", "v"}});
  }
  const std::string body = render_stats(stats, 1, two_upstreams());
  // An empty result means that no key was found out of order.
  EXPECT_EQ(key_order_fault(body), "") << body;
}

// The spend object: totals of today and since the store began, by model and by profile, with
// money in six decimals; refusals by map and limit. Names sort by bytes here too.
TEST(StatsDocument, SpendIsReportedOnlyWhenGivenWithSortedKeys) {
  using server::spend::Amounts;
  using server::spend::LimitKind;
  using server::spend::Traffic;
  // Filled by hand, without a ledger or a database, so the test covers the rendering and the
  // summing of totals alone.
  server::spend::SpendSnapshot spend;
  spend.store = "sqlite";
  spend.currency = "EUR";
  spend.tally.today = 20804;  // 2026-12-17
  // Days are counted from 1970-01-01. Four days before today gives 2026-12-13 in the document.
  spend.tally.since = 20800;
  spend.tally.store_errors = 3;
  // The amounts are requests, input tokens, output tokens, cost and saved money. Money is in units
  // of 10^-12 of the currency: 450000000 is shown as 0.000450. The saved 1500000 is 0.0000015 and
  // is rounded to 0.000002.
  const std::pair<server::spend::TotalsKeyView, Amounts> today[] = {
      {{"dev", "gpt-4o", Traffic::remote}, {2, 100, 20, 450000000, 0}},
      {{"Ops", "gpt-4o", Traffic::remote}, {1, 10, 1, 35000000, 0}},
      {{std::nullopt, "local", Traffic::local}, {1, 50, 5, 0, 1500000}},
  };
  // Each row goes into both periods. The row without a profile counts in by_model and in the
  // totals but has no by_profile entry, so today has 4 requests while its profiles add up to 3.
  for (const auto& [key, amounts] : today) {
    add_to(spend.tally.today_totals, key, amounts);
    add_to(spend.tally.all_time, key, amounts);
  }
  // Makes all_time differ from today, and tests rounding. The cost of dev becomes 450500000, which
  // is 0.0004505 and is shown as 0.000451. Sums are made before rounding.
  add_to(spend.tally.all_time, {"dev", "gpt-4o", Traffic::remote}, {1, 1, 1, 500000, 0});
  spend.tally.refusals[{"dev", LimitKind::tokens_per_day}] = 2;
  // A refusal without a profile is listed under global, and total covers both maps: 2 + 1 = 3.
  spend.tally.refusals[{std::nullopt, LimitKind::requests_per_minute}] = 1;

  const std::string body = render_stats(Stats{}, 0, config::Config{}, &spend);
  EXPECT_EQ(key_order_fault(body), "") << body;
  const auto at = body.find(R"("spend":)");
  // Must stop the test here, because substr would throw if the position were npos.
  ASSERT_NE(at, std::string::npos);
  // Cuts out the spend object by ending at the key that follows it in sorted order. A new key
  // sorting between the two would have to change this end mark.
  EXPECT_EQ(
      body.substr(at, body.find(R"(,"tool_execution_enabled")") - at),
      R"("spend":{"all_time":{"by_model":{)"
      R"("gpt-4o":{"cost":0.000486,"input_tokens":111,"output_tokens":22,"requests":4,"saved":0.000000},)"
      R"("local":{"cost":0.000000,"input_tokens":50,"output_tokens":5,"requests":1,"saved":0.000002}},)"
      R"("by_profile":{)"
      R"("Ops":{"cost":0.000035,"input_tokens":10,"output_tokens":1,"requests":1,"saved":0.000000},)"
      R"("dev":{"cost":0.000451,"input_tokens":101,"output_tokens":21,"requests":3,"saved":0.000000}},)"
      R"("cost":0.000486,"input_tokens":161,"output_tokens":27,"requests":5,"saved":0.000002,)"
      R"("since":"2026-12-13"},)"
      R"("currency":"EUR",)"
      R"("refusals":{"global":{"requests_per_minute":1},"profiles":{"dev":{"tokens_per_day":2}},)"
      R"("total":3},)"
      R"("store":"sqlite","store_errors":3,)"
      R"("today":{"by_model":{)"
      R"("gpt-4o":{"cost":0.000485,"input_tokens":110,"output_tokens":21,"requests":3,"saved":0.000000},)"
      R"("local":{"cost":0.000000,"input_tokens":50,"output_tokens":5,"requests":1,"saved":0.000002}},)"
      R"("by_profile":{)"
      R"("Ops":{"cost":0.000035,"input_tokens":10,"output_tokens":1,"requests":1,"saved":0.000000},)"
      R"("dev":{"cost":0.000450,"input_tokens":100,"output_tokens":20,"requests":2,"saved":0.000000}},)"
      R"("cost":0.000485,"day":"2026-12-17","input_tokens":160,"output_tokens":26,"requests":4,)"
      R"("saved":0.000002}})");
  // Without the pointer the key is left out altogether, not written as null or as an empty object.
  EXPECT_EQ(render_stats(Stats{}, 0, config::Config{}).find("spend"), std::string::npos);
}

TEST(StatsHandler, AnswersJsonWithTheCounterAndTheStore) {
  RequestCounter counter;
  SharedStats shared;
  // Two increments against one recorded request, so a handler that mixed up the two sources would
  // fail.
  counter.increment();
  counter.increment();
  shared.record([](Stats& s) { s.record_remote("m", std::nullopt, 3, 4); });

  const config::Config config;
  const net::Response response = stats_handler(counter, shared, config);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(net::find_header(response.headers, "content-type"), "application/json");
  // The expected body is rendered from the same store, so this checks what the handler passes on;
  // the exact text is covered by the document tests.
  EXPECT_EQ(body_of(response), render_stats(shared.snapshot(), 2, config));
}

TEST(HealthHandler, AnswersTheFixedDocument) {
  const net::Response response = health_handler();
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(net::find_header(response.headers, "content-type"), "application/json");
  // The version is part of the literal, so a new version number needs a change here too.
  EXPECT_EQ(body_of(response), R"({"service":"tollgard","status":"healthy","version":"0.1.0"})");
}

// Writers record while readers take snapshots and render them: every snapshot must be
// internally consistent (never half of one update), and nothing may be lost.
TEST(SharedStatsConcurrency, SnapshotsAreConsistentAndNoUpdateIsLost) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 2;
  constexpr std::uint64_t kUpdatesPerWriter = 3000;
  SharedStats shared;
  RequestCounter counter;
  const config::Config config = two_upstreams();
  // Tells the readers when to stop. Each writer lowers it after its last update.
  std::atomic<int> writers_left{kWriters};
  std::atomic<std::uint64_t> snapshots_checked{0};
  // One slot per reader, sized before the threads start, so no two threads write the same string
  // and the vector never reallocates.
  std::vector<std::string> faults(kReaders);

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Two writers share each model, so they compete for the same entry as well as for the store.
      const std::string model = "model-" + std::to_string(w % 2);
      for (std::uint64_t i = 0; i < kUpdatesPerWriter; ++i) {
        counter.increment();
        const net::Headers headers{{"x-ratelimit-remaining", std::to_string(i)}};
        // Both operations run in one record call, and each request adds 2 input and 3 output
        // tokens. Readers rely on these fixed ratios to spot half an update.
        shared.record([&](Stats& s) {
          s.record_remote(model, "shared", 2, 3);
          s.record_rate_limits(model, headers);
        });
        // A separate update, so a snapshot may fall between it and the one above. For that reason
        // the readers do not compare stream requests with the others.
        shared.record([&](Stats& s) { s.record_stream(model, std::nullopt); });
      }
      --writers_left;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      // The check comes after the body, so each reader examines at least one snapshot even if the
      // writers are already done.
      do {
        // Read apart from the snapshot and not compared with it: the counter and the store are not
        // updated together, so they may differ while writers run.
        const std::uint64_t processed = counter.value();
        const Stats snap = shared.snapshot();
        std::uint64_t model_requests = 0;
        for (const auto& [name, m] : snap.per_model) model_requests += m.requests;
        const auto profile = snap.per_profile.find(std::string_view("shared"));
        // The profile does not exist until the first update, and an early snapshot must count that
        // as zero.
        const std::uint64_t profile_requests =
            profile == snap.per_profile.end() ? 0 : profile->second.requests;
        if (model_requests != snap.remote_requests || profile_requests != snap.remote_requests ||
            snap.remote_input_tokens != 2 * snap.remote_requests ||
            snap.remote_output_tokens != 3 * snap.remote_requests) {
          // Keeps the whole document as evidence. The fault is checked in the main thread after
          // the join.
          faults[r] = render_stats(snap, processed, config);
          return;
        }
        if (!key_order_fault(render_stats(snap, processed, config)).empty()) {
          faults[r] = "unsorted document";
          return;
        }
        ++snapshots_checked;
      } while (writers_left > 0);
    });
  }
  // The faults are plain strings without a lock, so they may be read only after the threads have
  // ended.
  for (auto& t : threads) t.join();

  for (const auto& fault : faults) EXPECT_EQ(fault, "");
  EXPECT_GT(snapshots_checked.load(), 0u);
  const Stats final_stats = shared.snapshot();
  // 4 writers times 3000 updates is 12000. A lost update would leave one of the counts below this.
  constexpr std::uint64_t kTotal = kWriters * kUpdatesPerWriter;
  EXPECT_EQ(counter.value(), kTotal);
  EXPECT_EQ(final_stats.remote_requests, kTotal);
  EXPECT_EQ(final_stats.remote_stream_requests, kTotal);
  EXPECT_EQ(final_stats.per_profile.at("shared").requests, kTotal);
  EXPECT_EQ(
      final_stats.per_model.at("model-0").requests + final_stats.per_model.at("model-1").requests,
      kTotal);
  // Both writers of this model count upwards and finish with 2999, so that value remains whichever
  // of them comes last.
  EXPECT_EQ(final_stats.per_model.at("model-0").rate_limits.at("x-ratelimit-remaining"),
            std::to_string(kUpdatesPerWriter - 1));
}

}  // namespace
}  // namespace tollgard::server::stats
