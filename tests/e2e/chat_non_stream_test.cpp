// The non-streaming chat flows end to end: the real gateway in front of loopback model servers,
// each test over HTTP/1.1 and over HTTP/2.
#include <gtest/gtest.h>

#include "server/stats/stats.hpp"
#include "support/gateway.hpp"
#include "support/log_capture.hpp"
#include "support/model_server.hpp"
#include "support/protocol_client.hpp"
#include "support/refusing_port.hpp"
#include "support/test_keys.hpp"

namespace tollgard::test {
namespace {

using namespace std::chrono_literals;

// Starts a gateway on a config that points at loopback model servers, sends it one or more chat
// requests, then checks three sides of the result: the answer the client gets, the requests the
// servers recorded, and the gateway's logs and stats. Replies must be queued before the chat call
// that uses them. Which server recorded a request is the proof of routing, so most tests also
// check that the other server's list is empty. Each test builds its own servers and gateway, so
// the exact counts it expects come from its own requests alone.
constexpr std::string_view kLocalPath = "/v1/chat/completions";
constexpr std::string_view kRemotePath = "/v1/chat/completions";

// Taken from the configuration default, not written out, so that requests naming the local model
// and the expected log lines follow that default when it changes.
std::string local_model() { return config::default_model(); }

// The chat route answers the same whichever protocol the client speaks.
class ChatNonStream : public testing::TestWithParam<Protocol> {};
// A separate suite for what happens to the request body before routing: content type, parsing and
// size. It has its own instantiation at the end, so a protocol added for one suite must be added
// for the other too.
class ChatBody : public testing::TestWithParam<Protocol> {};

TEST_P(ChatNonStream, ExplicitLocalRequestGoesToLocalServerUnchangedAndIsCounted) {
  ModelServers s;
  // The usage numbers differ from each other, 120 in and 30 out, so the stats checks below would
  // also catch the two being swapped.
  s.local.enqueue(std::string(kLocalPath),
                  Reply::chat_completion("hi", local_model(), Usage{120, 30}));
  Gateway gw(s.config());
  // `x_extra` is not a field of the chat format. Comparing whole bodies below therefore shows that
  // unknown fields, nested values and key order all survive the gateway.
  const std::string body =
      R"({"model":")" + local_model() +
      R"(","messages":[{"role":"user","content":"explain this design"}],"x_extra":{"a":[1,2]}})";
  auto answer = gw.chat(GetParam(), body,
                        {{"authorization", "Bearer " + std::string(keys::kPassthroughKey)}});

  EXPECT_EQ(answer.status, 200u);
  // An ASSERT, because the next line indexes the list: with no recorded request the test must stop
  // here instead of reading past the end.
  ASSERT_EQ(s.local.requests().size(), 1u);
  const auto sent = s.local.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_FALSE(sent.header("authorization")) << "the local server never sees client credentials";
  EXPECT_EQ(sent.body, body) << "a compact request re-encodes byte for byte";
  EXPECT_TRUE(s.remote.requests().empty());
  const auto stats = gw.state().stats->snapshot();
  EXPECT_EQ(stats.llm_requests, 1u);
  EXPECT_EQ(stats.llm_input_tokens, 120u);
  EXPECT_EQ(stats.llm_output_tokens, 30u);
}

TEST_P(ChatNonStream, RemoteAnswerIsRelayedWithStatusBodyRateLimitsAndRequestId) {
  ModelServers s;
  const std::string html = "<html>rate limited</html>";
  // The upstream labels its body text/html, yet the client is expected to see application/json
  // with the same bytes. Of the other headers, the rate limit keeps its name, x-request-id comes
  // back as x-tollgard-request-id, and x-other does not come back.
  s.remote.enqueue(std::string(kRemotePath), Reply::whole(429,
                                                          {{"content-type", "text/html"},
                                                           {"x-ratelimit-remaining-requests", "0"},
                                                           {"x-request-id", "req-42"},
                                                           {"x-other", "dropped"}},
                                                          html));
  Gateway gw(s.config());
  LogCapture logs;
  auto answer = gw.chat(GetParam(), chat_body("gpt-4o", "explain the design"));

  EXPECT_EQ(answer.status, 429u);
  EXPECT_EQ(answer.body, html);
  EXPECT_EQ(net::find_header(answer.headers, "content-type"), "application/json");
  EXPECT_EQ(net::find_header(answer.headers, "x-ratelimit-remaining-requests"), "0");
  EXPECT_EQ(net::find_header(answer.headers, "x-tollgard-request-id"), "req-42");
  EXPECT_FALSE(net::find_header(answer.headers, "x-other"));
  // The log line is matched in two pieces because the elapsed time between them changes from run
  // to run.
  EXPECT_TRUE(logs.contains("Non-stream complete (model=gpt-4o elapsed="));
  EXPECT_TRUE(logs.contains("status=429 Too Many Requests)"));
  const auto stats = gw.state().stats->snapshot();
  EXPECT_EQ(stats.remote_requests, 0u) << "a body that is not JSON is not counted";
  // Rate limits are recorded per model even though the request count above stays at 0, so the two
  // must not be made to depend on the same JSON check.
  EXPECT_EQ(stats.per_model.at("gpt-4o").rate_limits.at("x-ratelimit-remaining-requests"), "0");
}

TEST_P(ChatNonStream, FastRoutingSendsTruncatedLocalRequestAndFallsBackWhenLocalIsDown) {
  // Local server up: the shell question goes local with the local model name.
  {
    ModelServers s;
    s.local.enqueue(std::string(kLocalPath), Reply::chat_completion("ok", local_model()));
    Gateway gw(s.config());
    LogCapture logs;
    auto answer = gw.chat(GetParam(), chat_body("gpt-4o", "list the files here"));
    EXPECT_EQ(answer.status, 200u);
    ASSERT_EQ(s.local.requests().size(), 1u);
    // The client asked for gpt-4o, so finding the local name in the body proves that the model
    // field was rewritten for the local server.
    EXPECT_NE(s.local.requests()[0].body.find("\"model\":\"" + local_model() + "\""),
              std::string::npos);
    EXPECT_TRUE(s.remote.requests().empty());
    EXPECT_TRUE(logs.contains(
        "Fast routing (non-stream): intent=SHELL conf=0.80 → local LLM, messages 1/1"));
  }
  // Local server down: the remote side gets the client's model and messages.
  {
    ModelServer remote;
    remote.enqueue(std::string(kRemotePath), Reply::chat_completion("ok", "gpt-4o", Usage{5, 7}));
    RefusingPort local;
    Gateway gw(gateway_config(local.base_url(), remote.base_url()));
    LogCapture logs;
    const std::string body = chat_body("gpt-4o", "list the files here");
    auto answer = gw.chat(GetParam(), body);
    EXPECT_EQ(answer.status, 200u);
    ASSERT_EQ(remote.requests().size(), 1u);
    // The fallback must start from the client's own body. Reusing the one prepared for the local
    // server would send the local model name to the remote side, and this comparison would fail.
    EXPECT_EQ(remote.requests()[0].body, body);
    // Only the start of the message is matched, since the cause of the failure follows the model
    // name.
    EXPECT_TRUE(logs.contains("Local LLM failed (model=" + local_model()));
    EXPECT_TRUE(logs.contains("local LLM unavailable (Upstream error: Failed to call local LLM:"));
    const auto stats = gw.state().stats->snapshot();
    EXPECT_EQ(stats.remote_requests, 1u);
    EXPECT_EQ(stats.remote_input_tokens, 5u);
    EXPECT_EQ(stats.remote_output_tokens, 7u);
  }
}

TEST_P(ChatNonStream, ConversationThatFitsNothingLocallyGoesRemoteUnchanged) {
  ModelServers s;
  s.remote.enqueue(std::string(kRemotePath), Reply::chat_completion("ok", "gpt-4o"));
  auto config = s.config();
  config.llm.max_context = 100;  // budget 75 tokens, 150 bytes: less than one message's overhead
  Gateway gw(config);
  LogCapture logs;
  auto answer = gw.chat(GetParam(), chat_body("gpt-4o", "who are you"));
  EXPECT_EQ(answer.status, 200u);
  // Unlike the fallback after a failed call, the decision here is made before contact: the local
  // server is up but records no request.
  EXPECT_TRUE(s.local.requests().empty());
  EXPECT_EQ(s.remote.requests().size(), 1u);
  EXPECT_TRUE(
      logs.contains("Fast routing (non-stream): intent=META conf=0.90 — all 1 messages exceed "
                    "local budget, falling back"));
}

TEST_P(ChatNonStream, KeyProfilesChooseUpstreamAndSkipClassificationWithoutLeakingTheGatewayKey) {
  ModelServers s;
  ModelServer other;
  other.enqueue("/v1/chat/completions", Reply::chat_completion("ok", "m2"));
  s.remote.enqueue(std::string(kRemotePath), Reply::chat_completion("ok", "m1"));
  auto config = s.config();
  // An upstream is chosen by its model list: "a" serves m1 and "b" serves m2. Only "a" has a key
  // and a user agent of its own, which lets the test compare both cases.
  config.upstreams = {
      {"a",
       s.remote.base_url() + "/v1",
       std::string(keys::kUpstreamKeyA),
       std::string("tollgard-test/1"),
       {"m1"}},
      {"b", other.base_url() + "/v1", std::nullopt, std::nullopt, {"m2"}},
  };
  // The chain names "b" first, yet m1 must reach "a", because "b" does not list that model. The
  // final `true` turns off intent classification for this profile.
  config.api_key_profiles = {{"team", std::string(keys::kClientKeyA), {"b", "a"}, true}};
  Gateway gw(config);
  LogCapture logs;

  // Profile chain: model m1 is served by "a" in the chain; the upstream key replaces the client's.
  auto first = gw.chat(GetParam(), chat_body("m1", "list the files"),
                       {{"authorization", "Bearer " + std::string(keys::kClientKeyA)}});
  EXPECT_EQ(first.status, 200u);
  ASSERT_EQ(s.remote.requests().size(), 1u);
  EXPECT_EQ(s.remote.requests()[0].header("authorization"),
            "Bearer " + std::string(keys::kUpstreamKeyA));
  EXPECT_EQ(s.remote.requests()[0].header("user-agent"), "tollgard-test/1");
  EXPECT_TRUE(s.local.requests().empty()) << "skip_intent_classification keeps it remote";
  EXPECT_FALSE(logs.contains("Fast routing"));

  // Upstream "b" has no key: the gateway's own key is not forwarded to it.
  auto second = gw.chat(GetParam(), chat_body("m2", "hello"),
                        {{"authorization", "Bearer " + std::string(keys::kClientKeyA)}});
  EXPECT_EQ(second.status, 200u);
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].header("authorization"));

  // A wrong key is refused before anything is counted or sent.
  auto refused = gw.chat(GetParam(), chat_body("m2", "hello"),
                         {{"authorization", "Bearer " + std::string(keys::kClientKeyB)}});
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(
      refused.body,
      R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"}})");
  // Three requests were sent but two are counted: the 401 is left out here and in the profile's
  // own count below.
  EXPECT_EQ(gw.state().requests_processed->value(), 2u);
  EXPECT_EQ(other.requests().size(), 1u);
  const auto stats = gw.state().stats->snapshot();
  EXPECT_EQ(stats.per_profile.at("team").requests, 2u);
}

TEST_P(ChatNonStream, WithoutProfilesTheClientAuthorizationIsForwardedAsReceived) {
  ModelServers s;
  s.remote.enqueue(std::string(kRemotePath), Reply::chat_completion("ok", "gpt-4o"));
  Gateway gw(s.config());
  // The scheme is in capitals on purpose: parsing the header and writing it again as "Bearer"
  // would fail the comparison below.
  auto answer = gw.chat(GetParam(), chat_body("gpt-4o", "hello"),
                        {{"authorization", "BEARER " + std::string(keys::kPassthroughKey)}});
  EXPECT_EQ(answer.status, 200u);
  ASSERT_EQ(s.remote.requests().size(), 1u);
  EXPECT_EQ(s.remote.requests()[0].header("authorization"),
            "BEARER " + std::string(keys::kPassthroughKey));
}

TEST_P(ChatNonStream, BypassGoesStraightToRemoteEvenForTheLocalModel) {
  ModelServers s;
  s.remote.enqueue(
      std::string(kRemotePath),
      Reply::whole(200, {{"x-request-id", "r1"}, {"x-ratelimit-limit-tokens", "9"}}, "OK"));
  Gateway gw(s.config());
  // Both the model name and the text would favour the local server, so reaching the remote one is
  // due to the header alone. Its mixed-case value shows that case is ignored.
  auto answer = gw.chat(GetParam(), chat_body(local_model(), "list the files"),
                        {{"x-tollgard-bypass", "TrUe"}});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "OK");
  EXPECT_EQ(net::find_header(answer.headers, "x-ratelimit-limit-tokens"), "9");
  // The upstream did send x-request-id, but on this path it is not passed on under the gateway's
  // name, unlike in the normal relay; rate limits still are.
  EXPECT_FALSE(net::find_header(answer.headers, "x-tollgard-request-id"));
  EXPECT_TRUE(s.local.requests().empty());
  const auto stats = gw.state().stats->snapshot();
  EXPECT_EQ(stats.bypass_requests, 1u) << "the bypass counts bodies that are not JSON too";
}

TEST_P(ChatNonStream, UnreachableRemoteIsA502WithTheLoggedCauseChain) {
  ModelServer local;
  RefusingPort remote;
  Gateway gw(gateway_config(local.base_url(), remote.base_url()));
  LogCapture logs;
  auto answer = gw.chat(GetParam(), chat_body("gpt-4o", "hello"));
  EXPECT_EQ(answer.status, 502u);
  // Only the beginning of the body is fixed, because the text after it describes the connection
  // error.
  EXPECT_NE(
      answer.body.find(
          R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"),
      std::string::npos)
      << answer.body;
  // Searches record by record because the flags and the system's error text must stand in the same
  // log line; separate `contains` calls could be met by different lines. If several records start
  // this way, the last one decides.
  bool logged = false;
  for (const auto& r : logs.records()) {
    if (r.message.find("Non-stream connect failed (model=gpt-4o") == 0) {
      logged = r.message.find("connect=true timeout=false") != std::string::npos &&
               r.message.find("Connection refused") != std::string::npos;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_P(ChatBody, ExtractionAnswersEachRefusalWithItsStatusAndText) {
  ModelServer local, remote;
  // A default reply, not a queued one, since more than one case in the table gets as far as the
  // remote server.
  remote.set_default(std::string(kRemotePath), Reply::chat_completion("ok", "gpt-4o"));
  Gateway gw(gateway_config(local.base_url(), remote.base_url()));
  struct Case {
    std::string content_type;
    std::string body;
    unsigned status;
    std::string text_prefix;
  };
  // The cases separate three stages: a content type that is not JSON gives 415 even with a valid
  // body, broken JSON gives 400, and JSON of the wrong shape gives 422. Message indexes count from
  // zero, so the bad role in the second message is reported as messages[1].
  const std::vector<Case> cases = {
      {"text/plain", chat_body("gpt-4o", "hi"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"", chat_body("gpt-4o", "hi"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"application/json; charset=utf-8", chat_body("gpt-4o", "hi"), 200, ""},
      {"application/vnd.api+json", chat_body("gpt-4o", "hi"), 200, ""},
      {"application/json", "{\"model\":", 400, "Failed to parse the request body as JSON: "},
      {"application/json",
       R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"robot","content":"b"}]})",
       422,
       "Failed to deserialize the JSON body into the target type: messages[1].role: unknown "
       "variant `robot`"},
  };
  for (const auto& c : cases) {
    net::Headers headers;
    // An empty content type in the table means that the header is left out, not sent with an empty
    // value.
    if (!c.content_type.empty()) headers.push_back({"content-type", c.content_type});
    auto answer = gw.request(GetParam(), "POST", "/v1/chat/completions", headers, c.body);
    EXPECT_EQ(answer.status, c.status) << c.content_type << " " << c.body;
    // Compares only as many characters as the expected prefix has. An empty prefix matches any
    // body, which is how the 200 cases skip the text check; a body shorter than the prefix simply
    // fails.
    EXPECT_EQ(answer.body.substr(0, c.text_prefix.size()), c.text_prefix) << answer.body;
  }
}

TEST_P(ChatBody, TwoMebibytesAreReadAndOneByteMoreIsRefused) {
  ModelServer local, remote;
  remote.set_default(std::string(kRemotePath), Reply::chat_completion("ok", "gpt-4o"));
  Gateway gw(gateway_config(local.base_url(), remote.base_url()));
  const std::string head = R"({"model":"gpt-4o","messages":[{"role":"user","content":")";
  const std::string tail = R"("}]})";
  // The filler makes the whole JSON text, not just the message, exactly 2 * 1024 * 1024 bytes:
  // head is 56 bytes and tail 4, which leaves 2097092 letters.
  std::string body = head + std::string(2097152 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(body.size(), 2097152u);
  EXPECT_EQ(gw.chat(GetParam(), body).status, 200u);
  // The extra letter goes inside the content string, so the body is still valid JSON at 2097153
  // bytes and only its size can cause the refusal.
  body.insert(head.size(), "a");
  auto refused = gw.chat(GetParam(), body);
  EXPECT_EQ(refused.status, 413u);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
}

// A TEST_P body runs only through an instantiation. This one runs each test of the suite once per
// protocol, and `ProtocolName` supplies the suffix that tells the two runs apart in the test
// output.
INSTANTIATE_TEST_SUITE_P(, ChatNonStream, testing::Values(Protocol::http1, Protocol::http2),
                         ProtocolName());
INSTANTIATE_TEST_SUITE_P(, ChatBody, testing::Values(Protocol::http1, Protocol::http2),
                         ProtocolName());

}  // namespace
}  // namespace tollgard::test
