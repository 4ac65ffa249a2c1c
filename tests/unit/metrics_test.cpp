// The metrics: the exposition text (escaping, histograms), the model-label bound across shards,
// and how a request's trace turns what the flows told it into one record.
#include "server/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/http_error.hpp"
#include "server/metrics/exposition_writer.hpp"
#include "server/metrics/request_trace.hpp"
#include "support/exposition.hpp"

namespace tollgard::test {
namespace {

using server::metrics::ExpositionWriter;
using server::metrics::FallbackKind;
using server::metrics::LatencyHistogram;
using server::metrics::Metrics;
using server::metrics::RequestTrace;
using server::metrics::Route;

// Renders the totals of all shards with the optional inputs left empty. The fixed version is what
// the build-info check looks for later.
std::string render(const Metrics& metrics) {
  return server::metrics::render_exposition(metrics.totals(), {}, std::nullopt, "1.2.3");
}

TEST(MetricsExposition, EscapesLabelValuesAndReadsBackTheSameText) {
  const struct {
    std::string value;
    std::string written;
  } cases[] = {
      {"plain-model:7b", "plain-model:7b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\models\\", "C:\\\\models\\\\"},
      {"two\nlines", "two\\nlines"},
      {"\\n is not a line feed", "\\\\n is not a line feed"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    ExpositionWriter w(out);
    w.sample("tollgard_x_total", {{"model", c.value}}, std::uint64_t{3});
    EXPECT_EQ(out, "tollgard_x_total{model=\"" + c.written + "\"} 3\n") << c.value;
    // Reading the line back catches an escape that matches the table but does not decode to the
    // original value.
    const auto samples = parse_exposition(out);
    // The next line indexes the first sample, so an empty result has to end the test here.
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].labels.at("model"), c.value);
  }
}

TEST(MetricsExposition, HistogramBucketsAreCumulativeAndEndInInf) {
  LatencyHistogram histogram;
  // At a bound, just past it, below the first, past the last, and a clock that went back.
  for (const double seconds : {0.00001, 0.0000101, 0.000001, 0.003, 0.003, 1.0, 61.0, -1.0}) {
    // The reading of -1 is expected to count as zero: it raises the first bucket to 3 and adds
    // nothing to the sum, whose large part is 1 + 61 = 62.
    histogram.observe(seconds);
  }
  std::string out;
  ExpositionWriter w(out);
  w.histogram("tollgard_t_seconds", {{"route", "local"}}, histogram);
  const auto samples = parse_exposition(out);

  std::vector<std::pair<std::string, double>> buckets;
  for (const auto& s : samples) {
    if (s.name == "tollgard_t_seconds_bucket") buckets.emplace_back(s.labels.at("le"), s.value);
  }
  // There is one bucket more than there are bounds, for +Inf. A wrong count stops the test before
  // front() and back() could be called on an empty vector.
  ASSERT_EQ(buckets.size(), LatencyHistogram::kBounds + 1);
  EXPECT_EQ(buckets.front(), (std::pair<std::string, double>{"0.00001", 3}));  // 0, 1us, 10us
  EXPECT_EQ(buckets.back().first, "+Inf");
  EXPECT_EQ(buckets.back().second, 8);
  // Each bucket includes those before it, so a count may repeat but not fall.
  for (std::size_t i = 1; i < buckets.size(); ++i) {
    EXPECT_GE(buckets[i].second, buckets[i - 1].second) << buckets[i].first;
  }
  // Looks a bucket up by the exact text of its bound, so a bound written in another notation is
  // not found. The -1 returned then can match no real count.
  const auto bucket = [&](std::string_view le) {
    for (const auto& [bound, count] : buckets) {
      if (bound == le) return count;
    }
    return -1.0;
  };
  EXPECT_EQ(bucket("0.000025"), 4);  // 10.1 us
  EXPECT_EQ(bucket("0.0025"), 4);
  EXPECT_EQ(bucket("0.005"), 6);  // 3 ms twice
  EXPECT_EQ(bucket("1"), 7);
  EXPECT_EQ(bucket("60"), 7);  // 61 s only under +Inf
  // The count has to agree with the +Inf bucket, as both cover every observation, including the 61
  // s one that is past the last bound.
  EXPECT_EQ(sum_of(samples, "tollgard_t_seconds_count"), 8);
  EXPECT_NEAR(sum_of(samples, "tollgard_t_seconds_sum"),
              0.00001 + 0.0000101 + 0.000001 + 0.006 + 62, 1e-9);
}

// One answered remote request for `model` recorded on `worker`'s shard.
void answered(Metrics& metrics, std::size_t worker, const std::string& model) {
  RequestTrace trace(metrics.shard(worker), std::chrono::steady_clock::now(), "");
  trace.upstream_sent(Route::remote, model);
  trace.upstream_answered(200, {}, std::chrono::steady_clock::now());
  trace.upstream_done();
  trace.answering(200, false);
  // Without this call the outcome would be client_gone instead of answered. The trace is destroyed
  // on return, so its record is in the shard by the time the caller renders.
  trace.delivered();
}

TEST(MetricsExposition, NamesAtMostTheBoundOfModelsAndCountsTheRestAsOther) {
  Metrics metrics(2);
  // The first 150 names on worker 0, the next 150 on worker 1, then worker 1 meets the first
  // ones too: they keep their names, whichever shard counted them.
  for (int i = 0; i < 150; ++i) answered(metrics, 0, "model-" + std::to_string(i));
  for (int i = 150; i < 300; ++i) answered(metrics, 1, "model-" + std::to_string(i));
  for (int i = 0; i < 10; ++i) answered(metrics, 1, "model-" + std::to_string(i));

  const auto samples = parse_exposition(render(metrics));
  std::set<std::string> named;
  for (const auto& s : samples) {
    if (s.name == "tollgard_requests_total") named.insert(s.labels.at("model"));
  }
  // The extra name is "other", which stands beside the named models and does not use up one of
  // their places.
  EXPECT_EQ(named.size(), server::metrics::kNamedModels + 1);
  EXPECT_EQ(named.count("other"), 1u);
  EXPECT_EQ(named.count("model-0"), 1u);
  EXPECT_EQ(named.count("model-149"), 1u);
  EXPECT_EQ(named.count("model-299"), 0u);
  // 150 + 150 + 10 requests: folding names into "other" must not lose any of them.
  EXPECT_EQ(sum_of(samples, "tollgard_requests_total"), 310);
  // Counted once on each shard, and added up under one name when the shards are merged.
  EXPECT_EQ(sum_of(samples, "tollgard_requests_total", {{"model", "model-3"}}), 2);
  // Worker 1 named 150 models itself and 50 more before its own bound; the rest is "other".
  EXPECT_EQ(sum_of(samples, "tollgard_requests_total", {{"model", "other"}}), 100);
}

// One scripted request and what it must leave in the metrics. The added time is observed only
// where an upstream's answer was delivered to the end: a relayed 503 counts, a 502 sent after a
// failed connection does not. A fallback is counted when fell_back is called, so one that a limit
// refused stays at zero.
struct TraceCase {
  const char* name;
  std::function<void(RequestTrace&)> run;
  const char* route;
  const char* outcome;
  double fallbacks;
  double streams_cut;
  double added;  // observations of the added-time histogram
};

TEST(MetricsRequestTrace, RecordsEachRequestOnceUnderItsRouteAndOutcome) {
  const auto now = [] { return std::chrono::steady_clock::now(); };
  // The flags are set apart from the kind, so these two errors carry both. The reset error further
  // down has neither flag and ends as the general outcome "failed".
  net::HttpError refused{net::HttpError::Kind::connect, "connection refused"};
  refused.connect = true;
  net::HttpError timed_out{net::HttpError::Kind::timeout, "timed out"};
  timed_out.timeout = true;
  const net::HttpError reset{net::HttpError::Kind::body, "connection reset"};
  // The scripts capture the clock and the errors by reference, so those have to be declared first
  // and outlive the loop that runs the scripts.
  const TraceCase cases[] = {
      {"whole answer written",
       [&](RequestTrace& t) {
         t.upstream_sent(Route::local, "m");
         t.upstream_answered(200, {}, now());
         t.upstream_done();
         t.answering(200, false);
         t.delivered();
       },
       "local", "answered", 0, 0, 1},
      {"client left before the answer was written",
       [&](RequestTrace& t) {
         t.upstream_sent(Route::remote, "m");
         t.upstream_answered(200, {}, now());
         t.upstream_done();
         // The script stops short of delivered(), and that alone makes this client_gone although
         // the upstream answered 200.
         t.answering(200, false);
       },
       "remote", "client_gone", 0, 0, 0},
      {"client left while the upstream worked",
       [&](RequestTrace& t) { t.upstream_sent(Route::bypass, "m"); }, "bypass", "client_gone", 0, 0,
       0},
      {"upstream error status relayed",
       [&](RequestTrace& t) {
         t.upstream_sent(Route::remote, "m");
         t.upstream_answered(503, {}, now());
         t.upstream_done();
         t.answering(503, false);
         t.delivered();
       },
       "remote", "upstream_5xx", 0, 0, 1},
      {"refused connection answered 502",
       [&](RequestTrace& t) {
         t.upstream_sent(Route::remote, "m");
         t.upstream_failed(refused);
         t.answering(502, false);
         t.delivered();
       },
       "remote", "connect_failure", 0, 0, 0},
      {"time-out",
       [&](RequestTrace& t) {
         t.upstream_sent(Route::local, "m");
         t.upstream_failed(timed_out);
         t.answering(502, false);
         t.delivered();
       },
       "local", "timeout", 0, 0, 0},
      {"fallback answered remotely",
       [&](RequestTrace& t) {
         t.upstream_sent(Route::local, "local-model");
         t.fell_back(FallbackKind::connect);
         // The second send replaces the first: the request is recorded once, under remote, and the
         // local attempt shows only in the fallback counter.
         t.upstream_sent(Route::remote, "m");
         t.upstream_answered(200, {}, now());
         // This answer starts before the upstream is done, the reverse of the cases above, and the
         // added time must still be observed once.
         t.answering(200, true);
         t.upstream_done();
         t.delivered();
       },
       "remote", "answered", 1, 0, 1},
      {"fallback refused by a limit after the local model failed",
       [&](RequestTrace& t) {
         t.upstream_sent(Route::local, "local-model");
         t.upstream_failed(refused);
         // A refusal outranks the connection failure noted just before, which alone would give
         // connect_failure. The route stays local because no second upstream was sent to.
         t.refused();
         t.answering(429, false);
         t.delivered();
       },
       "local", "refused", 0, 0, 0},
      {"fallback refused by a limit after the local model answered an overflow",
       [&](RequestTrace& t) {
         t.upstream_sent(Route::local, "local-model");
         t.upstream_answered(400, {}, now());
         // The upstream did answer, but its 400 is not what the client gets, so the outcome is
         // refused and no added time is observed.
         t.refused();
         t.answering(503, false);
         t.delivered();
       },
       "local", "refused", 0, 0, 0},
      {"stream cut mid-way",
       [&](RequestTrace& t) {
         t.upstream_sent(Route::remote, "m");
         t.upstream_answered(200, {}, now());
         t.answering(200, true);
         // The client has already been given status 200, so only this call tells the cut stream
         // from a good answer.
         t.stream_cut(reset);
       },
       "remote", "failed", 0, 1, 0},
  };
  for (const auto& c : cases) {
    // A fresh instance for each case lets the checks below use absolute counts.
    Metrics metrics(1);
    {
      // The trace lives in its own block so that it is gone before rendering. Scripts that never
      // reach delivered() have no other point at which their outcome could be settled.
      RequestTrace trace(metrics.shard(0), now(), "team");
      c.run(trace);
    }
    const auto samples = parse_exposition(render(metrics));
    // The unfiltered sum and the filtered one below must both be 1: together they rule out a
    // second record under other labels.
    EXPECT_EQ(sum_of(samples, "tollgard_requests_total"), 1) << c.name;
    EXPECT_EQ(sum_of(samples, "tollgard_requests_total",
                     {{"route", c.route}, {"outcome", c.outcome}, {"profile", "team"}}),
              1)
        << c.name;
    EXPECT_EQ(sum_of(samples, "tollgard_fallbacks_total"), c.fallbacks) << c.name;
    EXPECT_EQ(sum_of(samples, "tollgard_streams_cut_total"), c.streams_cut) << c.name;
    EXPECT_EQ(sum_of(samples, "tollgard_added_seconds_count"), c.added) << c.name;
  }
}

TEST(MetricsRequestTrace, CountsTokensAndKeepsTheNewestRateLimits) {
  Metrics metrics(2);
  const auto request = [&](std::size_t worker, const char* remaining) {
    RequestTrace trace(metrics.shard(worker), std::chrono::steady_clock::now(), "");
    trace.upstream_sent(Route::remote, "gpt");
    trace.upstream_answered(200,
                            {{"x-ratelimit-remaining-requests", remaining},
                             {"x-ratelimit-limit-requests", "100"},
                             {"x-ratelimit-remaining-tokens", "not a number"}},
                            std::chrono::steady_clock::now());
    trace.usage(10, 4);
    trace.answering(200, false);
    trace.delivered();
  };
  request(0, "99");
  request(1, "98");
  request(0, "97");
  // A request that never reached an upstream (refused by the guard) is not counted.
  { RequestTrace unrouted(metrics.shard(0), std::chrono::steady_clock::now(), ""); }

  const auto samples = parse_exposition(render(metrics));
  // Three routed requests; the trace that named no upstream adds nothing.
  EXPECT_EQ(sum_of(samples, "tollgard_requests_total"), 3);
  // Tokens add up over both shards: 3 × 10 prompt tokens here and 3 × 4 completion tokens below.
  EXPECT_EQ(sum_of(samples, "tollgard_prompt_tokens_total", {{"route", "remote"}}), 30);
  EXPECT_EQ(sum_of(samples, "tollgard_completion_tokens_total", {{"model", "gpt"}}), 12);
  EXPECT_EQ(
      sum_of(samples, "tollgard_rate_limit_remaining", {{"model", "gpt"}, {"kind", "requests"}}),
      97);
  // A limit is a current value, not a counter, so three requests reporting 100 still give 100. In
  // the same way the remaining count above is the newest, 97, where reading only worker 1 would
  // give 98.
  EXPECT_EQ(sum_of(samples, "tollgard_rate_limit_limit", {{"kind", "requests"}}), 100);
  EXPECT_EQ(sum_of(samples, "tollgard_rate_limit_remaining", {{"kind", "tokens"}}), 0);
  EXPECT_EQ(sum_of(samples, "tollgard_build_info", {{"version", "1.2.3"}}), 1);
}

}  // namespace
}  // namespace tollgard::test

namespace tollgard::test {
namespace {

// Workers record into their own shards while scrapes add them up; ThreadSanitizer runs this.
TEST(MetricsConcurrency, ShardsRecordWhileScraped) {
  Metrics metrics(2);
  constexpr int kPerWorker = 2000;
  std::vector<std::thread> workers;
  for (std::size_t worker = 0; worker < 2; ++worker) {
    // The worker number is copied because the loop variable changes while the thread runs. The
    // metrics are shared by reference and must outlive the threads, which the joins below ensure.
    workers.emplace_back([&metrics, worker] {
      for (int i = 0; i < kPerWorker; ++i)
        answered(metrics, worker, "model-" + std::to_string(i % 7));
    });
  }
  double seen = 0;
  for (int scrape = 0; scrape < 50; ++scrape) {
    // A scrape may land between any two records, so its exact count is unknown; it can only be
    // compared with the previous one.
    const double now = sum_of(parse_exposition(render(metrics)), "tollgard_requests_total");
    // A failure here must not leave the function, since destroying threads that are still joinable
    // would end the whole process.
    EXPECT_GE(now, seen);  // counters only grow
    seen = now;
  }
  // The exact total of 4000 holds only once both workers have finished.
  for (auto& thread : workers) thread.join();
  EXPECT_EQ(sum_of(parse_exposition(render(metrics)), "tollgard_requests_total"), 2 * kPerWorker);
}

}  // namespace
}  // namespace tollgard::test
