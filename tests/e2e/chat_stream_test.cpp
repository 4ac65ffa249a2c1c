// The streaming chat flow and its tap end to end: the real gateway in front of loopback model
// servers that send scripted event streams with chosen chunk boundaries, each test over HTTP/1.1
// and over HTTP/2.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/stats/stats.hpp"
#include "support/gateway.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/model_server.hpp"
#include "support/protocol_client.hpp"
#include "support/refusing_port.hpp"
#include "support/test_keys.hpp"

namespace tollgard::test {
namespace {

using namespace std::chrono_literals;

const std::string kPath = "/v1/chat/completions";

std::string local_model() { return config::default_model(); }

std::optional<std::string> find_line(const LogCapture& logs, std::string_view prefix) {
  if (auto record = logs.first_record(prefix)) return std::move(record->message);
  return std::nullopt;
}

// Waits for a log line written by a task that outlives the exchange (the tap's last line, the
// probe). Bounded by a generous limit; it returns as soon as the line is written.
std::optional<std::string> await_line(const LogCapture& logs, std::string_view prefix) {
  if (auto record = logs.wait_for_record(prefix, 5s)) return std::move(record->message);
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& chunks) {
  std::string all;
  for (const auto& c : chunks) all += c;
  return all;
}

// The stream relay answers the same whichever protocol the client speaks; "complete" is the
// terminating chunk on HTTP/1.1 and END_STREAM without a reset on HTTP/2.
class ChatStream : public testing::TestWithParam<Protocol> {};

TEST_P(ChatStream, RemoteStreamIsRelayedByteForByteAndItsUsageCounted) {
  ModelServers s;
  // Odd splits: a data line cut in the middle, CR LF endings, the usage object split across
  // three chunks, a comment line, and a final usage line without its line feed.
  const std::vector<std::string> chunks = {
      "data: {\"choices\":[{\"delta\":{\"content\":\"he",
      "llo\"}}]}\r\n\r\n: keep-alive\n\ndata:{\"choices\":[],\"usage\":{\"prompt_",
      "tokens\":11,\"completion_to",
      "kens\":4}}\r\n\r\ndata: [DONE]\n\n",
      "data: {\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":100}}",
  };
  s.remote.enqueue(kPath, Reply::event_stream(chunks)
                              .with_header("x-ratelimit-remaining-tokens", "77")
                              .with_header("x-request-id", "not-copied"));
  Gateway gw(s.config());
  LogCapture logs;
  auto answer = gw.chat(GetParam(), chat_body("gpt-4o", "hello there", true));

  EXPECT_EQ(answer.status, 200u);
  EXPECT_TRUE(answer.complete);
  EXPECT_EQ(answer.body, joined(chunks));
  EXPECT_EQ(net::find_header(answer.headers, "content-type"), "text/event-stream");
  EXPECT_EQ(net::find_header(answer.headers, "cache-control"), "no-cache");
  EXPECT_EQ(net::find_header(answer.headers, "x-accel-buffering"), "no");
  EXPECT_EQ(net::find_header(answer.headers, "x-ratelimit-remaining-tokens"), "77");
  EXPECT_FALSE(net::find_header(answer.headers, "x-request-id"));

  ASSERT_EQ(s.remote.requests().size(), 1u);
  EXPECT_NE(
      s.remote.requests()[0].body.find(R"("stream":true,"stream_options":{"include_usage":true})"),
      std::string::npos)
      << s.remote.requests()[0].body;

  const auto done = await_line(logs, "Stream complete (model=gpt-4o elapsed=");
  ASSERT_TRUE(done);
  EXPECT_NE(done->find("bytes=" + std::to_string(joined(chunks).size()) + ")"), std::string::npos)
      << *done;
  const auto stats = gw.state().stats->snapshot();
  EXPECT_EQ(stats.remote_stream_requests, 1u);
  EXPECT_EQ(stats.remote_stream_input_tokens, 11u);
  EXPECT_EQ(stats.remote_stream_output_tokens, 4u);
  EXPECT_EQ(stats.per_model.at("gpt-4o").input_tokens, 11u);
  EXPECT_EQ(stats.per_model.at("gpt-4o").rate_limits.at("x-ratelimit-remaining-tokens"), "77");
}

// An upstream whose whole answer is in one write (head, every event and the end): the gateway
// sends what is already there together, and the client still gets every byte, the proper end
// and the usage, whichever framing the upstream chose.
TEST_P(ChatStream, AnswerArrivingInOnePieceIsRelayedWhole) {
  const auto events = chat_stream_events({"one", "two"}, "gpt-4o", Usage{7, 3});
  const std::string body = join(events);
  std::string chunked =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
      "transfer-encoding: chunked\r\n\r\n";
  for (const auto& event : events) chunked += fmt::format("{:x}\r\n{}\r\n", event.size(), event);
  chunked += "0\r\n\r\n";
  const struct {
    const char* framing;
    std::string answer;
  } cases[] = {
      {"chunked", chunked},
      {"content-length", fmt::format("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                                     "content-length: {}\r\n\r\n{}",
                                     body.size(), body)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.framing);
    LoopbackServer remote([&](LoopbackConnection& connection) {
      if (connection.read_request()) connection.write(c.answer);
      connection.wait_closed();
    });
    ModelServer local;
    Gateway gw(gateway_config(local.base_url(), remote.url("")));
    LogCapture logs;
    const auto answer = gw.chat(GetParam(), chat_body("gpt-4o", "hello", true));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_TRUE(answer.complete);
    EXPECT_EQ(answer.body, body);
    const auto done = await_line(logs, "Stream complete (model=gpt-4o elapsed=");
    ASSERT_TRUE(done);
    EXPECT_NE(done->find("bytes=" + std::to_string(body.size()) + ")"), std::string::npos) << *done;
    const auto stats = gw.state().stats->snapshot();
    EXPECT_EQ(stats.remote_stream_input_tokens, 7u);
    EXPECT_EQ(stats.remote_stream_output_tokens, 3u);
  }
}

TEST_P(ChatStream, ClientStreamOptionsAreSentUnchanged) {
  ModelServers s;
  s.remote.enqueue(kPath, Reply::event_stream({"data: [DONE]\n\n"}));
  Gateway gw(s.config());
  const std::string body =
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":false}})";
  EXPECT_EQ(gw.chat(GetParam(), body).status, 200u);
  ASSERT_EQ(s.remote.requests().size(), 1u);
  EXPECT_EQ(s.remote.requests()[0].body, body);
}

TEST_P(ChatStream, LocalContextOverflowFallsBackToRemoteWithTheClientsConversation) {
  ModelServers s;
  s.local.enqueue(kPath, Reply::context_overflow());
  s.remote.enqueue(
      kPath,
      Reply::event_stream({"data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2}}\n\n"}));
  Gateway gw(s.config());
  LogCapture logs;
  // The oldest turn is too long for the local model, which gets only the newest one; the
  // remote fallback gets the whole conversation again.
  const std::string old_turn(60000, 'w');
  const std::string body =
      R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":")" + old_turn +
      R"("},{"role":"assistant","content":"done"},)" +
      R"({"role":"user","content":"list the files"}]})";
  auto answer = gw.chat(GetParam(), body,
                        {{"authorization", "Bearer " + std::string(keys::kPassthroughKey)}});

  EXPECT_EQ(answer.status, 200u);
  EXPECT_TRUE(find_line(logs, "Fast routing: intent=SHELL conf=0.80 → local LLM, messages 1/3"));
  ASSERT_EQ(s.local.requests().size(), 1u);
  EXPECT_FALSE(s.local.requests()[0].header("authorization"));
  EXPECT_EQ(s.local.requests()[0].body.find(old_turn), std::string::npos);
  ASSERT_EQ(s.remote.requests().size(), 1u);
  const auto fallback = s.remote.requests()[0];
  EXPECT_NE(fallback.body.find(R"("model":"gpt-4o")"), std::string::npos);
  EXPECT_NE(
      fallback.body.find(
          R"("messages":[{"role":"user","content":")" + old_turn +
          R"("},{"role":"assistant","content":"done"},{"role":"user","content":"list the files"}])"),
      std::string::npos);
  EXPECT_EQ(fallback.header("authorization"), "Bearer " + std::string(keys::kPassthroughKey));
  EXPECT_TRUE(find_line(logs, "Local LLM 400 (model=gpt-4o): "));
  EXPECT_TRUE(find_line(logs, "Context overflow — falling back to remote for model=gpt-4o"));
  EXPECT_EQ(find_line(logs, "Fallback request: "),
            "Fallback request: url=" + s.remote.base_url() +
                "/v1/chat/completions model=gpt-4o auth_source=client-passthrough");
  EXPECT_TRUE(find_line(logs, "Fallback to remote succeeded: status=200 OK"));
  ASSERT_TRUE(await_line(logs, "Stream complete (model=gpt-4o"));
  const auto stats = gw.state().stats->snapshot();
  EXPECT_EQ(stats.llm_stream_requests, 1u) << "counted once, as local, before sending";
  EXPECT_EQ(stats.remote_stream_requests, 0u);
  EXPECT_EQ(stats.remote_stream_input_tokens, 3u);
}

TEST_P(ChatStream, ExplicitLocalRequestNeverFallsBack) {
  // A 400 with overflow words is relayed as JSON.
  {
    ModelServers s;
    s.local.enqueue(kPath, Reply::context_overflow());
    Gateway gw(s.config());
    LogCapture logs;
    auto answer = gw.chat(GetParam(), chat_body(local_model(), "hello", true));
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(net::find_header(answer.headers, "content-type"), "application/json");
    EXPECT_TRUE(s.remote.requests().empty());
    EXPECT_TRUE(find_line(logs, "Context overflow on explicit local request (model=" +
                                    local_model() + ") — not falling back"));
  }
  // An unreachable local server is a 502.
  {
    ModelServer remote;
    RefusingPort local;
    Gateway gw(gateway_config(local.base_url(), remote.base_url()));
    LogCapture logs;
    auto answer = gw.chat(GetParam(), chat_body(local_model(), "hello", true));
    EXPECT_EQ(answer.status, 502u);
    EXPECT_NE(answer.body.find("Upstream error: Local LLM unavailable: "), std::string::npos);
    EXPECT_TRUE(remote.requests().empty());
    const auto line = find_line(logs, "Local LLM stream failed (model=" + local_model());
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("connect=true timeout=false"), std::string::npos);
    EXPECT_NE(line->find("— explicit local request, not falling back"), std::string::npos);
  }
}

TEST_P(ChatStream, UnreachableLocalServerFallsBackOnConnect) {
  ModelServer remote;
  remote.enqueue(kPath, Reply::event_stream({"data: [DONE]\n\n"}).with_status(503));
  RefusingPort local;
  Gateway gw(gateway_config(local.base_url(), remote.base_url()));
  LogCapture logs;
  auto answer = gw.chat(GetParam(), chat_body("gpt-4o", "who are you", true));
  EXPECT_EQ(answer.status, 503u) << "the fallback's status is relayed as an event stream";
  EXPECT_EQ(net::find_header(answer.headers, "content-type"), "text/event-stream");
  ASSERT_EQ(remote.requests().size(), 1u);
  EXPECT_NE(remote.requests()[0].body.find(R"("model":"gpt-4o")"), std::string::npos);
  EXPECT_TRUE(find_line(logs, "Fast routing: intent=META conf=0.90 → local LLM, messages 1/1"));
  const auto line = find_line(logs, "Local LLM stream failed (model=gpt-4o");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("— falling back to remote"), std::string::npos);
}

TEST_P(ChatStream, UnreachableRemoteIsA502AndStartsTheProbe) {
  ModelServer local;
  RefusingPort remote;
  const auto port = remote.port();
  Gateway gw(gateway_config(local.base_url(), remote.base_url()));
  LogCapture logs;
  auto answer = gw.chat(GetParam(), chat_body("gpt-4o", "hello", true));
  EXPECT_EQ(answer.status, 502u);
  EXPECT_NE(answer.body.find("Upstream error: Failed to call upstream: "), std::string::npos);
  const auto line = find_line(logs, "Stream connect failed (model=gpt-4o");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("connect=true timeout=false body=false decode=false"), std::string::npos);
  EXPECT_NE(line->find(" | debug: "), std::string::npos);
  // The base URL carries a port, so the probe address carries two.
  EXPECT_TRUE(
      await_line(logs, "TCP probe 127.0.0.1:" + std::to_string(port) + ":443 → unreachable: "));
}

TEST_P(ChatStream, ProbeOfARemoteUrlWithCredentialsNeverLogsThem) {
  ModelServer local;
  RefusingPort remote;
  const std::string port = std::to_string(remote.port());
  Gateway gw(gateway_config(local.base_url(), "http://user:hunter2secret@127.0.0.1:" + port));
  LogCapture logs;
  auto answer = gw.chat(GetParam(), chat_body("gpt-4o", "hello", true));
  EXPECT_EQ(answer.status, 502u);
  EXPECT_TRUE(await_line(logs, "TCP probe 127.0.0.1:" + port + ":443 → unreachable: "));
  EXPECT_EQ(answer.body.find("hunter2secret"), std::string::npos);
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("hunter2secret"), std::string::npos) << record.message;
  }
}

TEST_P(ChatStream, NonSuccessStatusIsRelayedAsAnEventStream) {
  ModelServers s;
  s.remote.enqueue(kPath,
                   Reply::whole(429, {{"x-ratelimit-reset", "1s"}}, R"({"error":"slow down"})"));
  Gateway gw(s.config());
  LogCapture logs;
  auto answer = gw.chat(GetParam(), chat_body("gpt-4o", "hello", true));
  EXPECT_EQ(answer.status, 429u);
  EXPECT_EQ(answer.body, R"({"error":"slow down"})");
  EXPECT_EQ(net::find_header(answer.headers, "x-ratelimit-reset"), "1s");
  EXPECT_TRUE(find_line(
      logs, "Stream upstream returned non-2xx: 429 Too Many Requests (model=gpt-4o local=false)"));
}

TEST_P(ChatStream, UpstreamCutMidStreamIsLoggedCountedAndCutForTheClient) {
  ModelServers s;
  s.remote.enqueue(kPath, Reply::cut_stream({"data: {\"a\":1}\n\n", "data: {\"b\""}));
  Gateway gw(s.config());
  LogCapture logs;
  auto answer = gw.chat(GetParam(), chat_body("gpt-4o", "hello", true));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_FALSE(answer.complete)
      << "the client must be able to tell a cut stream from a finished one";
  const auto line = await_line(logs, "Stream mid-response disconnect (model=gpt-4o");
  ASSERT_TRUE(line);
  EXPECT_EQ(gw.state().stats->snapshot().stream_mid_errors, 1u);
  EXPECT_FALSE(find_line(logs, "Stream complete"));
}

TEST_P(ChatStream, ClientGoingAwayAbandonsTheUpstreamSilently) {
  ModelServers s;
  std::vector<std::string> events(200, "data: {\"choices\":[]}\n\n");
  s.remote.enqueue(kPath, Reply::event_stream(events).paced(20ms));
  Gateway gw(s.config());
  LogCapture logs;
  {
    OpenExchange client(GetParam(), gw.port(),
                        {"POST",
                         "/v1/chat/completions",
                         {{"content-type", "application/json"}},
                         chat_body("gpt-4o", "hello", true)});
    ASSERT_EQ(client.read_status(), 200u);
    ASSERT_TRUE(client.next_piece());
  }  // the client closes its connection here
  EXPECT_TRUE(s.remote.wait_for_aborted_streams(1, 10s));
  EXPECT_FALSE(find_line(logs, "Stream complete"));
  EXPECT_FALSE(find_line(logs, "Stream mid-response disconnect"));
  EXPECT_EQ(gw.state().stats->snapshot().stream_mid_errors, 0u);
}

INSTANTIATE_TEST_SUITE_P(, ChatStream, testing::Values(Protocol::http1, Protocol::http2),
                         ProtocolName());

}  // namespace
}  // namespace tollgard::test
