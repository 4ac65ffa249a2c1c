// The real gateway in front of upstreams whose answers it must not take: endless or huge
// bodies on every flow that reads the answer whole, and statuses that may not end a request on
// every flow. The client gets 502 with a JSON error, and the gateway lets go of the upstream
// connection instead of holding its bytes or waiting for a time limit.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "support/endless_upstream.hpp"
#include "support/gateway.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/test_bodies.hpp"

namespace tollgard::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kLimit = 1024 * 1024;
// What the loopback sockets may hold beyond what the gateway read: both kernel buffers, which
// grow to a few MiB each under autotuning.
constexpr std::uint64_t kSocketBuffers = 16 * 1024 * 1024;
constexpr std::string_view kLocalModel = "local-model";

enum class Flow {
  remote,       // a chat request for a remote model
  bypass,       // the same with "x-tollgard-bypass: true"
  local,        // a chat request naming the local model
  ollama_show,  // the Ollama relay
  stream,       // a streamed chat request for a remote model
};

const char* to_string(Flow flow) {
  switch (flow) {
    case Flow::remote:
      return "remote";
    case Flow::bypass:
      return "bypass";
    case Flow::local:
      return "explicit local model";
    case Flow::ollama_show:
      return "Ollama relay /ollama/show";
    case Flow::stream:
      return "stream";
  }
  return "";
}

config::Config config_for(const std::string& upstream_base) {
  auto config = gateway_config(upstream_base, upstream_base);
  config.llm.model = std::string(kLocalModel);
  config.server.upstream_timeout_secs = 60;  // far beyond the test: no time limit ends a case
  config.server.max_upstream_body_bytes = kLimit;
  return config;
}

Http1Response call(Gateway& gw, Flow flow) {
  switch (flow) {
    case Flow::remote:
      return gw.chat(chat_body("gpt-4o", "hello"));
    case Flow::bypass:
      return gw.chat(chat_body("gpt-4o", "hello"), {{"x-tollgard-bypass", "true"}});
    case Flow::local:
      return gw.chat(chat_body(kLocalModel, "hello"));
    case Flow::ollama_show:
      return gw.request("POST", "/ollama/show", {{"content-type", "application/json"}},
                        R"({"name":"m"})");
    case Flow::stream:
      return gw.chat(chat_body("gpt-4o", "hello", true));
  }
  return {};
}

void expect_json_502(const Http1Response& answer, std::string_view text) {
  EXPECT_EQ(answer.status, 502u) << answer.body;
  EXPECT_EQ(net::find_header(answer.headers, "content-type"), "application/json");
  EXPECT_EQ(answer.body.rfind(R"({"error":{)", 0), 0u) << answer.body;
  EXPECT_NE(answer.body.find(text), std::string::npos) << answer.body;
}

TEST(UpstreamAnswerFlow, AnswerLargerThanTheBoundIsCutOnEveryFlowThatReadsItWhole) {
  for (const Flow flow : {Flow::remote, Flow::bypass, Flow::local, Flow::ollama_show}) {
    for (const Endless shape :
         {Endless::chunked, Endless::huge_content_length, Endless::close_delimited}) {
      SCOPED_TRACE(std::string(to_string(flow)) + ", " + to_string(shape));
      EndlessUpstream upstream(shape);
      Gateway gw(config_for(upstream.base_url()));
      LogCapture logs;

      const auto answer = call(gw, flow);
      expect_json_502(answer, "upstream answer larger than 1048576 bytes for url (");
      const auto line = logs.first_record("Upstream answer larger than 1048576 bytes");
      EXPECT_TRUE(line) << "the bound is logged with its figure";

      const auto written = upstream.written(10s);
      ASSERT_TRUE(written) << "the upstream connection is still open";
      EXPECT_LE(*written, kLimit + kSocketBuffers);
      EXPECT_TRUE(eventually([&] { return gw.open_connections() == 0; }));
    }
  }
}

TEST(UpstreamAnswerFlow, StatusThatCannotEndARequestIsAnsweredWith502OnEveryFlow) {
  struct Status {
    const char* name;
    std::string answer;
  };
  const Status statuses[] = {
      {"101", "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: h2c\r\n\r\n"},
      {"102", "HTTP/1.1 102 Processing\r\n\r\n"},
      {"099", "HTTP/1.1 099 Odd\r\ncontent-length: 2\r\n\r\n{}"},
      {"999", "HTTP/1.1 999 Odd\r\ncontent-length: 2\r\n\r\n{}"},
  };
  for (const Flow flow : {Flow::remote, Flow::stream, Flow::ollama_show}) {
    for (const Status& status : statuses) {
      SCOPED_TRACE(std::string(to_string(flow)) + ", status " + status.name);
      std::atomic<int> connections{0};
      std::promise<bool> closed;
      auto closed_seen = closed.get_future();
      LoopbackServer upstream([&](LoopbackConnection& connection) {
        ++connections;
        if (!connection.read_request()) return;
        connection.write(status.answer);
        closed.set_value(connection.wait_closed());
      });
      Gateway gw(config_for(upstream.url("")));

      const auto answer = call(gw, flow);
      expect_json_502(answer, std::string("upstream answered with unusable status ") + status.name);
      ASSERT_EQ(closed_seen.wait_for(10s), std::future_status::ready)
          << "the upstream connection is still open";
      EXPECT_TRUE(closed_seen.get());
      EXPECT_EQ(connections.load(), 1);
      EXPECT_TRUE(eventually([&] { return gw.open_connections() == 0; }));
    }
  }
}

}  // namespace
}  // namespace tollgard::test
