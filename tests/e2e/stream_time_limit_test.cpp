// The time limits of a streamed answer (server.stream_idle_timeout_secs, server.stream_max_secs)
// end to end: the real gateway in front of a loopback model server that paces or stalls its
// event stream. Each test runs over both outbound transports: the pooled HTTP/1.1 connections
// of a plain http:// upstream, and libcurl (taken for an upstream URL with credentials).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "server/stats/stats.hpp"
#include "support/gateway.hpp"
#include "support/log_capture.hpp"
#include "support/model_server.hpp"
#include "support/protocol_client.hpp"

namespace tollgard::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPath = "/v1/chat/completions";

enum class Transport { pool, libcurl };

std::string transport_name(const testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::pool ? "Pool" : "Libcurl";
}

// A gateway configuration whose remote upstream is `remote`, reached over the transport under
// test, with a whole-request limit of one second.
config::Config config_for(Transport transport, const ModelServer& local,
                          const ModelServer& remote) {
  std::string remote_base = remote.base_url();
  if (transport == Transport::libcurl) {
    // Credentials in the URL keep a request off the pool.
    remote_base.replace(0, 7, "http://user:secret@");
  }
  auto config = gateway_config(local.base_url(), remote_base);
  config.server.upstream_timeout_secs = 1;
  return config;
}

std::vector<std::string> events(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(
        data_event(R"({"choices":[{"delta":{"content":"part )" + std::to_string(i) + R"("}}]})"));
  }
  out.push_back(done_event());
  return out;
}

struct Timed {
  ClientAnswer answer;
  Clock::duration elapsed;
};

Timed stream_chat(Gateway& gw, Protocol protocol) {
  const auto start = Clock::now();
  auto answer = gw.chat(protocol, chat_body("gpt-4o", "hello", true));
  return {std::move(answer), Clock::now() - start};
}

class StreamTimeLimit : public testing::TestWithParam<Transport> {};

TEST_P(StreamTimeLimit, PacedStreamLongerThanTheWholeRequestLimitCompletesUnderTheIdleLimit) {
  ModelServers s;
  const auto sent = events(6);
  s.remote.enqueue(kPath, Reply::event_stream(sent).paced(300ms));
  auto config = config_for(GetParam(), s.local, s.remote);
  config.server.stream_idle_timeout_secs = 2;
  Gateway gw(config);
  LogCapture logs;

  const auto [answer, elapsed] = stream_chat(gw, Protocol::http1);

  EXPECT_EQ(answer.status, 200u);
  EXPECT_TRUE(answer.complete);
  EXPECT_EQ(answer.body, join(sent));
  EXPECT_GE(elapsed, 1s) << "the stream outlasted the whole-request limit";
  EXPECT_TRUE(logs.wait_for_record("Stream complete (model=gpt-4o", 5s));
  EXPECT_EQ(gw.state().stats->snapshot().stream_mid_errors, 0u);
}

// A stream stalled after its first events is cut by the idle limit exactly as the whole-request
// limit cuts it without one: the same status, headers and bytes, an unfinished body, the same
// log line, and the upstream connection let go of.
TEST_P(StreamTimeLimit, StalledStreamIsCutAsTheWholeRequestLimitCutsIt) {
  const auto sent = events(2);
  for (const Protocol protocol : {Protocol::http1, Protocol::http2}) {
    SCOPED_TRACE(to_string(protocol));
    std::optional<ClientAnswer> by_whole_limit;
    for (const bool idle_limit : {false, true}) {
      SCOPED_TRACE(idle_limit ? "idle limit" : "whole-request limit");
      ModelServers s;
      s.remote.enqueue(kPath, Reply::event_stream(sent).with_ending(Ending::stall));
      auto config = config_for(GetParam(), s.local, s.remote);
      if (idle_limit) {
        config.server.upstream_timeout_secs = 30;
        config.server.stream_idle_timeout_secs = 1;
      }
      Gateway gw(config);
      LogCapture logs;

      const auto [answer, elapsed] = stream_chat(gw, protocol);

      EXPECT_EQ(answer.status, 200u);
      EXPECT_FALSE(answer.complete);
      EXPECT_EQ(answer.body, join(sent));
      EXPECT_GE(elapsed, 1s);
      const auto line = logs.wait_for_record("Stream mid-response disconnect (model=gpt-4o", 5s);
      ASSERT_TRUE(line);
      EXPECT_NE(line->message.find("connect=false timeout=true"), std::string::npos)
          << line->message;
      EXPECT_EQ(gw.state().stats->snapshot().stream_mid_errors, 1u);
      EXPECT_FALSE(logs.first_record("Stream complete"));
      EXPECT_TRUE(s.remote.wait_for_aborted_streams(1, 5s));
      if (!by_whole_limit) {
        by_whole_limit = answer;
      } else {
        EXPECT_EQ(answer.headers.size(), by_whole_limit->headers.size());
        for (const auto& header : by_whole_limit->headers) {
          EXPECT_EQ(net::find_header(answer.headers, header.name), header.value) << header.name;
        }
      }
    }
  }
}

TEST_P(StreamTimeLimit, UpstreamSilentBeforeItsHeadFailsByTheIdleLimit) {
  ModelServers s;
  s.remote.enqueue(kPath, Reply::silence());
  auto config = config_for(GetParam(), s.local, s.remote);
  config.server.upstream_timeout_secs = 30;
  config.server.stream_idle_timeout_secs = 1;
  Gateway gw(config);
  LogCapture logs;

  const auto [answer, elapsed] = stream_chat(gw, Protocol::http1);

  EXPECT_EQ(answer.status, 502u);
  EXPECT_NE(answer.body.find("Upstream error: Failed to call upstream: "), std::string::npos);
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 30s) << "the idle limit, not the whole-request limit, ended the wait";
  const auto line = logs.first_record("Stream connect failed (model=gpt-4o");
  ASSERT_TRUE(line);
  EXPECT_NE(line->message.find("connect=false timeout=true"), std::string::npos) << line->message;
  EXPECT_NE(line->message.find("No response head within 1000 milliseconds"), std::string::npos)
      << line->message;
  EXPECT_TRUE(s.remote.wait_for_aborted_streams(1, 5s));
}

// stream_max_secs ends a stream that keeps sending, with or without an idle limit, however
// short its gaps: the client gets what was sent until then and an unfinished body.
TEST_P(StreamTimeLimit, StreamMaxSecsCutsAStreamThatKeepsSending) {
  const struct {
    const char* name;
    std::optional<std::uint64_t> idle;
  } cases[] = {{"with an idle limit", 1}, {"under the whole-request limit", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelServers s;
    const auto sent = events(40);
    s.remote.enqueue(kPath, Reply::event_stream(sent).paced(100ms));
    auto config = config_for(GetParam(), s.local, s.remote);
    config.server.upstream_timeout_secs = 30;
    config.server.stream_idle_timeout_secs = c.idle;
    config.server.stream_max_secs = 2;
    Gateway gw(config);
    LogCapture logs;

    const auto [answer, elapsed] = stream_chat(gw, Protocol::http1);

    EXPECT_EQ(answer.status, 200u);
    EXPECT_FALSE(answer.complete);
    EXPECT_FALSE(answer.body.empty());
    EXPECT_LT(answer.body.size(), join(sent).size());
    EXPECT_EQ(join(sent).substr(0, answer.body.size()), answer.body);
    EXPECT_GE(elapsed, 2s);
    const auto line = logs.wait_for_record("Stream mid-response disconnect (model=gpt-4o", 5s);
    ASSERT_TRUE(line);
    EXPECT_NE(line->message.find("timeout=true"), std::string::npos) << line->message;
    EXPECT_NE(line->message.find("The stream's time limit passed with"), std::string::npos)
        << line->message;
    EXPECT_TRUE(s.remote.wait_for_aborted_streams(1, 5s));
  }
}

INSTANTIATE_TEST_SUITE_P(, StreamTimeLimit, testing::Values(Transport::pool, Transport::libcurl),
                         transport_name);

}  // namespace
}  // namespace tollgard::test
