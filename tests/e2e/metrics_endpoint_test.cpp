// /metrics, /dashboard and /dashboard/data of the real gateway after real traffic: each client
// request counted once under the route that answered it, refusals by reason and status, tokens,
// the histograms, rate-limit gauges, counters that carry on across a reload, and a scrape that
// promtool accepts.
#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>

#include <thread>

#include "support/exposition.hpp"
#include "support/gateway.hpp"
#include "support/gateway_process.hpp"
#include "support/http1_client.hpp"
#include "support/manual_clock.hpp"
#include "support/model_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

namespace tollgard::test {
namespace {

constexpr std::string_view kChatPath = "/v1/chat/completions";
const std::string kBearerA = "Bearer " + std::string(keys::kClientKeyA);

config::Config profiled_config(const ModelServers& s) {
  config::Config config = s.config();
  config.api_key_profiles.push_back({"team", std::string(keys::kClientKeyA), {}, false, {}});
  return config;
}

std::string stream_with_usage(std::string_view model, Usage usage) {
  return join(
      {content_event("hi", model), finish_event(model), usage_event(model, usage), done_event()});
}

// Scrapes the gateway on `port` until `done` holds for the samples (the last request of a test
// is recorded as its answer ends, which may be just after the client read it), at most ten
// seconds.
std::vector<MetricSample> scrape_until(
    std::uint16_t port, const std::function<bool(const std::vector<MetricSample>&)>& done,
    std::string* text = nullptr) {
  std::vector<MetricSample> samples;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto answer = http1_exchange(port, http1_request("GET", "/metrics", {}, {}));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(net::find_header(answer.headers, "content-type"),
              "text/plain; version=0.0.4; charset=utf-8");
    samples = parse_exposition(answer.body);
    if (text) *text = answer.body;
    if (done(samples) || std::chrono::steady_clock::now() > deadline) return samples;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(MetricsEndpoint, CountsMixedTrafficOnceEachAndPassesPromtool) {
  ModelServers s;
  s.local.set_default(std::string(kChatPath),
                      Reply::chat_completion("ok", config::default_model(), Usage{7, 3}));
  s.remote.set_default(std::string(kChatPath),
                       Reply::chat_completion("ok", "gpt-4o", Usage{11, 5})
                           .with_header("x-ratelimit-remaining-requests", "42")
                           .with_header("x-ratelimit-limit-requests", "50"));
  Gateway gw(profiled_config(s));
  const net::Headers client = {{"authorization", kBearerA}};
  const auto with = [&](net::Header extra) {
    net::Headers headers = client;
    headers.push_back(std::move(extra));
    return headers;
  };

  // Answered: local (fast routing), remote, bypass, a remote stream, a stream that the local
  // model refused as too long and the remote side answered, and a relayed 503.
  EXPECT_EQ(gw.chat(chat_body("gpt-4o", "list the files here"), client).status, 200u);
  EXPECT_EQ(gw.chat(chat_body("gpt-4o", "why does the architecture use shards"), client).status,
            200u);
  EXPECT_EQ(gw.chat(chat_body("gpt-4o", "hello"), with({"x-tollgard-bypass", "true"})).status,
            200u);
  s.remote.enqueue(std::string(kChatPath),
                   Reply::event_stream({stream_with_usage("gpt-4o", Usage{9, 2})}));
  EXPECT_EQ(gw.chat(chat_body("gpt-4o", "why does the design stream", true), client).status, 200u);
  s.local.enqueue(std::string(kChatPath), Reply::context_overflow());
  s.remote.enqueue(std::string(kChatPath),
                   Reply::event_stream({stream_with_usage("gpt-4o", Usage{9, 2})}));
  EXPECT_EQ(gw.chat(chat_body("gpt-4o", "list the files here", true), client).status, 200u);
  s.remote.enqueue(std::string(kChatPath), Reply::error(503, "overloaded", "server_error"));
  EXPECT_EQ(gw.chat(chat_body("gpt-4o", "why is it slow"), client).status, 503u);

  // Refused: no key, a body that is no chat request, a body over the limit, a head over it.
  EXPECT_EQ(gw.chat(chat_body("gpt-4o", "hello")).status, 401u);
  const unsigned undecodable = gw.chat(R"({"model":5})", client).status;
  EXPECT_GE(undecodable, 400u);
  EXPECT_EQ(gw.chat(std::string(3 * 1024 * 1024, ' '), client).status, 413u);
  EXPECT_EQ(gw.request("GET", "/stats", {{"x-long", std::string(20000, 'a')}}).status, 431u);

  std::string text;
  const auto samples = scrape_until(
      gw.port(), [](const auto& got) { return sum_of(got, "tollgard_requests_total") >= 6; },
      &text);
  EXPECT_EQ(sum_of(samples, "tollgard_requests_total"), 6) << text;
  const auto requests = [&](const char* route, const char* outcome) {
    return sum_of(samples, "tollgard_requests_total",
                  {{"route", route}, {"outcome", outcome}, {"profile", "team"}});
  };
  EXPECT_EQ(requests("local", "answered"), 1);
  EXPECT_EQ(requests("remote", "answered"), 3);  // the fallback counts here
  EXPECT_EQ(requests("bypass", "answered"), 1);
  EXPECT_EQ(requests("remote", "upstream_5xx"), 1);
  EXPECT_EQ(sum_of(samples, "tollgard_requests_total",
                   {{"route", "local"}, {"model", config::default_model()}}),
            1);
  EXPECT_EQ(sum_of(samples, "tollgard_fallbacks_total", {{"kind", "context_overflow"}}), 1);
  EXPECT_EQ(sum_of(samples, "tollgard_fallbacks_total", {{"kind", "connect"}}), 0);
  EXPECT_EQ(sum_of(samples, "tollgard_streams_cut_total"), 0);

  for (const auto& [reason, status] : std::vector<std::pair<std::string, std::string>>{
           {"unauthorized", "401"},
           {"invalid_request", std::to_string(undecodable)},
           {"body_too_large", "413"},
           {"header_too_large", "431"}}) {
    EXPECT_EQ(sum_of(samples, "tollgard_requests_refused_total",
                     {{"reason", reason}, {"status", status}}),
              1)
        << reason;
  }
  EXPECT_EQ(sum_of(samples, "tollgard_requests_refused_total"), 4);

  EXPECT_EQ(sum_of(samples, "tollgard_prompt_tokens_total", {{"route", "local"}}), 7);
  EXPECT_EQ(sum_of(samples, "tollgard_completion_tokens_total", {{"route", "local"}}), 3);
  EXPECT_EQ(sum_of(samples, "tollgard_prompt_tokens_total", {{"route", "remote"}}), 11 + 9 + 9);
  EXPECT_EQ(sum_of(samples, "tollgard_completion_tokens_total", {{"route", "remote"}}), 5 + 2 + 2);
  EXPECT_EQ(sum_of(samples, "tollgard_prompt_tokens_total", {{"route", "bypass"}}), 11);
  EXPECT_EQ(
      sum_of(samples, "tollgard_rate_limit_remaining", {{"model", "gpt-4o"}, {"kind", "requests"}}),
      42);
  EXPECT_EQ(sum_of(samples, "tollgard_rate_limit_limit", {{"model", "gpt-4o"}}), 50);

  // One observation per answered request; every added time is far below a second here.
  EXPECT_EQ(sum_of(samples, "tollgard_added_seconds_count"), 6);
  EXPECT_EQ(sum_of(samples, "tollgard_added_seconds_bucket", {{"le", "+Inf"}}), 6);
  EXPECT_EQ(sum_of(samples, "tollgard_added_seconds_bucket", {{"le", "1"}}), 6);
  EXPECT_EQ(sum_of(samples, "tollgard_upstream_first_byte_seconds_count"), 6);
  EXPECT_GE(sum_of(samples, "tollgard_client_connections"), 1);
  EXPECT_GT(sum_of(samples, "tollgard_resident_memory_bytes"), 0);
  EXPECT_GT(sum_of(samples, "tollgard_open_fds"), 0);
  EXPECT_GT(sum_of(samples, "tollgard_start_time_seconds"), 1.7e9);
  EXPECT_EQ(sum_of(samples, "tollgard_build_info", {{"version", TOLLGARD_VERSION}}), 1);

  // promtool reads the scrape from its standard input.
  TempDir dir;
  const auto scrape = dir.write("scrape.txt", text);
  const auto checked = run_process(
      {"/bin/sh", {"-c", "promtool check metrics < '" + scrape.string() + "'"}, {}, {}});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out + checked.err, "");
}

TEST(MetricsEndpoint, CountsAClientThatLeavesMidStreamAsGone) {
  ModelServers s;
  // The gateway learns that its client left when a write fails, so the upstream keeps sending.
  std::vector<std::string> events(50, content_event("word ", "gpt-4o"));
  s.remote.enqueue(std::string(kChatPath),
                   Reply::event_stream(std::move(events)).paced(std::chrono::milliseconds(50)));
  Gateway gw(s.config());
  {
    Http1Connection connection(gw.port());
    const std::string body = chat_body("gpt-4o", "why is the sky blue", true);
    connection.send(Gateway::request_bytes("POST", std::string(kChatPath),
                                           {{"content-type", "application/json"}}, body));
    EXPECT_EQ(connection.read_head().status, 200u);
  }  // the client leaves
  const auto samples = scrape_until(
      gw.port(), [](const auto& got) { return sum_of(got, "tollgard_requests_total") >= 1; });
  EXPECT_EQ(sum_of(samples, "tollgard_requests_total",
                   {{"route", "remote"}, {"outcome", "client_gone"}, {"profile", ""}}),
            1);
  EXPECT_EQ(sum_of(samples, "tollgard_added_seconds_count"), 0);
}

// Every refusal of the admission lists, the boundary guard and the spend limits is counted once
// by its reason; a fallback that a spend limit stops is one request of the local route, refused,
// and no fallback.
TEST(MetricsEndpoint, CountsEachGuardsRefusalOnceByReason) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "whole");
    ModelServers s;
    s.remote.set_default(std::string(kChatPath),
                         stream ? Reply::event_stream({stream_with_usage("gpt-4o", Usage{11, 5})})
                                : Reply::chat_completion("ok", "gpt-4o", Usage{11, 5}));
    config::Config config = s.config();
    config.server.allowed_hosts = {"127.0.0.1"};  // the test clients' host
    config.server.allowed_origins = {{"http://localhost:3000"}};
    config.boundary = config::BoundaryConfig{};
    config.boundary->action = config::BoundaryAction::block;
    config::LimitsConfig limits;
    limits.requests_per_minute = 1;
    config.api_key_profiles = {
        {"agent", std::string(keys::kClientKeyA), {}, false, std::nullopt, limits}};
    ManualClock clock(20804LL * 86400 * 1000);
    Gateway gw(config, {}, clock.clock());
    const net::Headers agent = {{"authorization", kBearerA}};
    const auto with = [&](net::Header extra) {
      net::Headers headers = agent;
      headers.push_back(std::move(extra));
      return headers;
    };

    // Fast routing keeps the first remote; the second crosses the limit before anything is sent.
    const std::string remote_planned = chat_body("gpt-4o", "Why does the deployment fail?", stream);
    EXPECT_EQ(gw.chat(remote_planned, agent).status, 200u);
    EXPECT_EQ(gw.chat(remote_planned, agent).status, 429u);
    // The local model fails (a whole answer cut short of its length) and its fallback would
    // cross the limit.
    Reply cut = Reply::json(200, R"({"choices":[)");
    cut.declared_length = 1000;
    cut.ending = Ending::cut;
    s.local.enqueue(std::string(kChatPath), stream ? Reply::context_overflow() : cut);
    EXPECT_EQ(gw.chat(chat_body("gpt-4o", "list the files here", stream), agent).status, 429u);
    EXPECT_EQ(s.remote.requests().size(), 1u);
    // A key that the guard will not send anywhere.
    EXPECT_EQ(
        gw.chat(chat_body("gpt-4o", "Why does the deployment fail? AKIAT7ZQ4MXK2WBR6NYE", stream),
                agent)
            .status,
        403u);
    const auto misdirected = http1_exchange(
        gw.port(),
        http1_request("POST", kChatPath, {{"content-type", "application/json"}, agent.front()},
                      remote_planned, "evil.example"));
    EXPECT_EQ(misdirected.status, 421u);
    EXPECT_EQ(gw.chat(remote_planned, with({"origin", "http://evil.example"})).status, 403u);

    const auto samples = scrape_until(
        gw.port(), [](const auto& got) { return sum_of(got, "tollgard_requests_total") >= 2; });
    const auto refused = [&](const char* reason, const char* status) {
      return sum_of(samples, "tollgard_requests_refused_total",
                    {{"reason", reason}, {"status", status}});
    };
    EXPECT_EQ(refused("limit_exceeded", "429"), 1);
    EXPECT_EQ(refused("secret_refused", "403"), 1);
    EXPECT_EQ(refused("host_not_allowed", "421"), 1);
    EXPECT_EQ(refused("origin_not_allowed", "403"), 1);
    EXPECT_EQ(sum_of(samples, "tollgard_requests_refused_total"), 4);
    EXPECT_EQ(sum_of(samples, "tollgard_requests_total"), 2);
    EXPECT_EQ(sum_of(samples, "tollgard_requests_total",
                     {{"route", "remote"}, {"outcome", "answered"}, {"profile", "agent"}}),
              1);
    EXPECT_EQ(sum_of(samples, "tollgard_requests_total",
                     {{"route", "local"}, {"outcome", "refused"}, {"profile", "agent"}}),
              1);
    EXPECT_EQ(sum_of(samples, "tollgard_fallbacks_total"), 0);
    EXPECT_EQ(sum_of(samples, "tollgard_added_seconds_count"), 1);
  }
}

// The metrics belong to the process: the state a reload (SIGHUP) builds records into the same
// shards, so every counter carries on from where it was.
TEST(MetricsEndpoint, CountersCarryOnAcrossAReload) {
  ModelServer upstream;
  upstream.set_default(std::string(kChatPath),
                       Reply::chat_completion("ok", "gpt-4o", Usage{11, 5}));
  const auto config_text = [&](std::string_view key) {
    return "server:\n  bind: \"127.0.0.1:0\"\nrouting:\n  fast_local_intents: []\n"
           "upstreams:\n  - name: provider\n    url: \"" +
           upstream.base_url() + "/v1\"\n    api_key: \"" + std::string(key) +
           "\"\n    models: [gpt-4o]\n";
  };
  GatewayProcess gateway(config_text(keys::kUpstreamKeyA));
  const auto send = [&] {
    const auto answer =
        http1_exchange(gateway.port(), http1_request("POST", std::string(kChatPath),
                                                     {{"content-type", "application/json"}},
                                                     chat_body("gpt-4o", "hello")));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    const auto refused = http1_exchange(
        gateway.port(), http1_request("GET", "/stats", {{"x-long", std::string(20000, 'a')}}, {}));
    EXPECT_EQ(refused.status, 431u);
  };
  const auto answered = [](const std::vector<MetricSample>& samples) {
    return sum_of(samples, "tollgard_requests_total",
                  {{"route", "remote"}, {"outcome", "answered"}});
  };

  send();
  const auto before =
      scrape_until(gateway.port(), [&](const auto& got) { return answered(got) >= 1; });
  EXPECT_EQ(answered(before), 1);

  gateway.write_config(config_text(keys::kUpstreamKeyB));
  gateway.signal(SIGHUP);
  ASSERT_TRUE(gateway.wait_for_out("Configuration reloaded from: \"tollgard.yaml\"\n"))
      << gateway.process().out();
  send();
  EXPECT_EQ(upstream.requests().back().header("authorization"),
            "Bearer " + std::string(keys::kUpstreamKeyB));

  const auto after =
      scrape_until(gateway.port(), [&](const auto& got) { return answered(got) >= 2; });
  EXPECT_EQ(answered(after), 2);
  EXPECT_EQ(sum_of(after, "tollgard_prompt_tokens_total"), 22);
  EXPECT_EQ(sum_of(after, "tollgard_completion_tokens_total"), 10);
  EXPECT_EQ(sum_of(after, "tollgard_upstream_seconds_count"), 2);
  EXPECT_EQ(sum_of(after, "tollgard_requests_refused_total",
                   {{"reason", "header_too_large"}, {"status", "431"}}),
            2);
  EXPECT_EQ(sum_of(after, "tollgard_start_time_seconds"),
            sum_of(before, "tollgard_start_time_seconds"));
}

TEST(MetricsEndpoint, AnswersEveryMethodLikeStats) {
  ModelServers s;
  Gateway gw(s.config());
  for (const char* method : {"GET", "POST", "DELETE"}) {
    const auto answer = gw.request(method, "/metrics");
    EXPECT_EQ(answer.status, 200u) << method;
    EXPECT_NE(answer.body.find("# TYPE tollgard_requests_total counter\n"), std::string::npos);
  }
}

TEST(Dashboard, ServesOneSelfContainedPageAndItsData) {
  ModelServers s;
  s.remote.set_default(std::string(kChatPath), Reply::chat_completion("ok", "gpt-4o", Usage{4, 1}));
  Gateway gw(s.config());
  const auto page = gw.request("GET", "/dashboard");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(net::find_header(page.headers, "content-type"), "text/html; charset=utf-8");
  const auto policy = net::find_header(page.headers, "content-security-policy");
  ASSERT_TRUE(policy);
  EXPECT_NE(policy->find("default-src 'none'"), std::string_view::npos);
  EXPECT_NE(policy->find("connect-src 'self'"), std::string_view::npos);
  EXPECT_NE(page.body.find("Chart.js v3.9.1"), std::string::npos);  // compiled in
  for (const char* outside : {"src=\"http", "href=\"http", "src=\"//", "href=\"//", "@import"}) {
    EXPECT_EQ(page.body.find(outside), std::string::npos) << outside;
  }

  EXPECT_EQ(gw.chat(chat_body("gpt-4o", "why does it work")).status, 200u);
  simdjson::dom::parser parser;
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto answer = gw.request("GET", "/dashboard/data");
    ASSERT_EQ(answer.status, 200u);
    data = answer.body;
    const auto doc = parser.parse(data).value();
    if (doc["requests"]["remote"].get_uint64().value() == 1 ||
        std::chrono::steady_clock::now() > deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto doc = parser.parse(data).value();
  EXPECT_EQ(doc["requests"]["remote"].get_uint64().value(), 1u) << data;
  EXPECT_EQ(doc["tokens"]["remote"].get_uint64().value(), 5u);
  const auto recent = doc["recent"].get_array().value();
  ASSERT_EQ(recent.size(), 1u);
  const auto decision = recent.at(0).value();
  EXPECT_EQ(std::string_view(decision["route"].get_string().value()), "remote");
  EXPECT_EQ(decision["status"].get_uint64().value(), 200u);
  EXPECT_EQ(data.find("why does it work"), std::string::npos);  // never the prompt
  EXPECT_EQ(doc["added_seconds"]["counts"].get_array().value().size(), 22u);
}

}  // namespace
}  // namespace tollgard::test
