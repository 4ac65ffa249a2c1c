// SIGHUP through the real binary: the configuration file is read again and new requests use it,
// while requests in progress finish with the configuration they started with; a file that
// fails to load changes nothing; a storm of reloads leaves one whole configuration.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway.hpp"
#include "support/gateway_process.hpp"
#include "support/http1_client.hpp"
#include "support/model_server.hpp"
#include "support/protocol_client.hpp"
#include "support/test_keys.hpp"

namespace tollgard::test {
namespace {

using namespace std::chrono_literals;

// Every request for gpt-4o goes to the upstream `url` with `key`; no intent stays local.
std::string config_text(const ModelServer& upstream, std::string_view key,
                        std::string_view extra = {}, std::string_view bind = "127.0.0.1:0") {
  return "server:\n  bind: \"" + std::string(bind) +
         "\"\n  upstream_timeout_secs: 60\n"
         "routing:\n  fast_local_intents: []\n"
         "upstreams:\n  - name: provider\n    url: \"" +
         upstream.base_url() + "/v1\"\n    api_key: \"" + std::string(key) +
         "\"\n    models: [gpt-4o]\n" + std::string(extra);
}

std::string bearer(std::string_view key) { return "Bearer " + std::string(key); }

// The authorization the upstream received with its latest request.
std::string last_authorization(const ModelServer& upstream) {
  const auto requests = upstream.requests();
  if (requests.empty()) return "(no request)";
  return std::string(requests.back().header("authorization").value_or("(none)"));
}

Http1Response chat(std::uint16_t port) {
  return http1_exchange(
      port, http1_request("POST", "/v1/chat/completions", {{"content-type", "application/json"}},
                          chat_body("gpt-4o", "hello")));
}

TEST(Reload, NewRequestsTakeTheNewKeyWhileAStreamFinishesOnItsOldRoute) {
  ModelServer before;
  ModelServer after;
  const std::vector<std::string> words(10, "word ");
  before.set_default("/v1/chat/completions",
                     Reply::event_stream(chat_stream_events(words, "gpt-4o")).paced(100ms));
  after.set_default("/v1/chat/completions", Reply::chat_completion("new", "gpt-4o"));
  GatewayProcess gateway(config_text(before, keys::kUpstreamKeyA));

  OpenExchange stream(Protocol::http1, gateway.port(),
                      {"POST",
                       "/v1/chat/completions",
                       {{"content-type", "application/json"}},
                       chat_body("gpt-4o", "hello", true)});
  ASSERT_EQ(stream.read_status(), 200u);
  std::string body = stream.next_piece().value_or("");
  EXPECT_EQ(last_authorization(before), bearer(keys::kUpstreamKeyA));

  gateway.write_config(config_text(after, keys::kUpstreamKeyB));
  gateway.signal(SIGHUP);
  ASSERT_TRUE(gateway.wait_for_out("Configuration reloaded from: \"tollgard.yaml\"\n"))
      << gateway.process().out();

  const Http1Response answer = chat(gateway.port());
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(last_authorization(after), bearer(keys::kUpstreamKeyB));

  while (auto piece = stream.next_piece()) body += *piece;
  EXPECT_EQ(body, join(chat_stream_events(words, "gpt-4o")));
  EXPECT_EQ(before.requests().size(), 1u);
  EXPECT_EQ(before.aborted_streams(), 0u);

  // The counters carried on across the reload.
  const Http1Response stats =
      http1_exchange(gateway.port(), http1_request("GET", "/stats", {}, {}));
  EXPECT_NE(stats.body.find("\"requests_processed\":2"), std::string::npos) << stats.body;
}

TEST(Reload, AFileThatFailsLeavesTheRunningConfiguration) {
  ModelServer upstream;
  upstream.set_default("/v1/chat/completions", Reply::chat_completion("hi", "gpt-4o"));
  GatewayProcess gateway(config_text(upstream, keys::kUpstreamKeyA));
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"server:\n  bind: [\n",
       "Failed to parse configuration: end of sequence flow not found at line 3 column 1"},
      {config_text(upstream, keys::kUpstreamKeyB, "image_pipeline:\n  jpeg_quality: 0\n"),
       "Invalid configuration: image_pipeline.jpeg_quality must be between 1 and 100"},
  };
  for (const auto& c : cases) {
    gateway.write_config(c.text);
    gateway.signal(SIGHUP);
    ASSERT_TRUE(gateway.wait_for_out(
        "Configuration reload from \"tollgard.yaml\" failed, the running configuration stays: " +
        c.error + "\n"))
        << gateway.process().out();
    EXPECT_EQ(chat(gateway.port()).status, 200u);
    EXPECT_EQ(last_authorization(upstream), bearer(keys::kUpstreamKeyA));
  }

  // A new bind address needs a restart; the rest of the file applies.
  gateway.write_config(config_text(upstream, keys::kUpstreamKeyB, {}, "127.0.0.1:1"));
  gateway.signal(SIGHUP);
  const std::string port = std::to_string(gateway.port());
  ASSERT_TRUE(gateway.wait_for_out(
      "Configuration reloaded from: \"tollgard.yaml\"; server.bind \"127.0.0.1:1\" needs a "
      "restart, still serving on 127.0.0.1:" +
      port + "\n"))
      << gateway.process().out();
  EXPECT_EQ(chat(gateway.port()).status, 200u);
  EXPECT_EQ(last_authorization(upstream), bearer(keys::kUpstreamKeyB));
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

TEST(Reload, AStormOfReloadsLeavesOneWholeConfiguration) {
  // Two configurations that differ in both the upstream and its key: a request that reached
  // one upstream with the other's key would show a mix.
  ModelServer one;
  ModelServer two;
  for (ModelServer* upstream : {&one, &two}) {
    upstream->set_default("/v1/chat/completions", Reply::chat_completion("hi", "gpt-4o"));
  }
  const std::vector<std::string> words(50, "word ");
  one.enqueue("/v1/chat/completions",
              Reply::event_stream(chat_stream_events(words, "gpt-4o")).paced(100ms));
  GatewayProcess gateway(config_text(one, keys::kUpstreamKeyA));

  // A stream that outlasts the storm keeps the graceful stop below waiting, and a keep-alive
  // connection opened before it still takes a request during that stop.
  OpenExchange stream(Protocol::http2, gateway.port(),
                      {"POST",
                       "/v1/chat/completions",
                       {{"content-type", "application/json"}},
                       chat_body("gpt-4o", "hello", true)});
  ASSERT_EQ(stream.read_status(), 200u);
  Http1Connection kept(gateway.port());
  kept.send(http1_request("GET", "/health", {}, {}));
  ASSERT_EQ(kept.read_response().status, 200u);
  const std::size_t descriptors = open_descriptors(gateway.process().pid());

  for (int i = 0; i < 100; ++i) {
    if (i % 10 == 0) {
      gateway.write_config((i / 10) % 2 == 1 ? config_text(two, keys::kUpstreamKeyB)
                                             : config_text(one, keys::kUpstreamKeyA));
    }
    gateway.signal(SIGHUP);
    std::this_thread::sleep_for(10ms);
  }

  // The signals are handled in turn, SIGHUP before SIGQUIT: once the stop has begun, every
  // reload is done. The last file written names upstream two.
  gateway.signal(SIGQUIT);
  ASSERT_TRUE(gateway.wait_for_out("Stopping gracefully"));
  // No descriptor was left behind; the stop closed the listener's.
  EXPECT_EQ(open_descriptors(gateway.process().pid()), descriptors - 1);
  kept.send(http1_request("POST", "/v1/chat/completions", {{"content-type", "application/json"}},
                          chat_body("gpt-4o", "hello")));
  EXPECT_EQ(kept.read_response().status, 200u);
  ASSERT_EQ(two.requests().size(), 1u);
  EXPECT_EQ(last_authorization(two), bearer(keys::kUpstreamKeyB));
  EXPECT_EQ(one.requests().size(), 1u);  // the stream only

  while (stream.next_piece()) {
  }
  // A normal exit: the leak checker of the sanitizer build runs and finds nothing.
  const ProcessExit exit = gateway.process().wait();
  EXPECT_EQ(exit.exit_code, 0) << exit.err;
  EXPECT_EQ(exit.err, "");
  EXPECT_NE(exit.out.find("Configuration reloaded from"), std::string::npos);
  EXPECT_EQ(exit.out.find("failed"), std::string::npos) << exit.out;
}

}  // namespace
}  // namespace tollgard::test
