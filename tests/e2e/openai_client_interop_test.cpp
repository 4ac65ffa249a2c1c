// The official OpenAI Node.js client, pointed at the gateway, through to a loopback model
// server: a whole answer and a stream with usage. `make test` installs the client first
// (scripts/install-interop.sh).
#include <gtest/gtest.h>
#include <simdjson.h>

#include "support/gateway.hpp"
#include "support/model_server.hpp"
#include "support/process.hpp"
#include "support/test_keys.hpp"

namespace tollgard::test {
namespace {

// The scripts are located from the source directory given by the build, so the test does not rely
// on the directory it is started in.
const std::string kInterop = std::string(TOLLGARD_SOURCE_DIR) + "/tests/interop";

// Runs one script against the gateway and parses its standard output as JSON. The returned element
// points into the parser's own storage, so the caller must keep the parser alive and not parse
// with it again while using the result. Output that is not JSON makes value() throw, which fails
// the test.
simdjson::dom::element run_script(simdjson::dom::parser& parser, const std::string& script,
                                  const Gateway& gw, std::string& output) {
  auto process = Process::start(
      {"/usr/bin/env",
       {"node", kInterop + "/" + script, "http://127.0.0.1:" + std::to_string(gw.port()) + "/v1",
        "--model", "gpt-4o", "--message", "hello", "--api-key", std::string(keys::kPassthroughKey)},
       {},
       {}});
  auto exit = process.wait();
  // Both streams are kept for failure messages, but only standard output is parsed, so warnings on
  // standard error cannot spoil the JSON.
  output = exit.out + exit.err;
  EXPECT_FALSE(exit.timed_out);
  EXPECT_EQ(exit.exit_code, 0) << output;
  return parser.parse(exit.out).value();
}

TEST(OpenAiClientInterop, WholeAnswerReachesTheSdk) {
  ModelServer local, remote;
  // The answer is queued on the remote server alone, so the SDK gets "Hello!" only if gpt-4o is
  // routed there.
  remote.enqueue("/v1/chat/completions", Reply::chat_completion("Hello!", "gpt-4o", Usage{9, 3}));
  Gateway gw(gateway_config(local.base_url(), remote.base_url()));
  simdjson::dom::parser parser;
  std::string output;
  auto result = run_script(parser, "chat.mjs", gw, output);
  EXPECT_TRUE(result["ok"].get_bool().value()) << output;
  EXPECT_EQ(result["status"].get_int64().value(), 200);
  EXPECT_EQ(std::string_view(result["content"].get_string().value()), "Hello!");
  EXPECT_EQ(result["usage"]["prompt_tokens"].get_int64().value(), 9);
  // Exactly one request also shows that the SDK was satisfied with the first answer, as it retries
  // some failures by itself.
  ASSERT_EQ(remote.requests().size(), 1u);
  EXPECT_EQ(remote.requests()[0].header("authorization"),
            "Bearer " + std::string(keys::kPassthroughKey));
}

TEST(OpenAiClientInterop, StreamWithUsageReachesTheSdk) {
  ModelServer local, remote;
  remote.enqueue(
      "/v1/chat/completions",
      Reply::event_stream({
          R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"},"finish_reason":null}]})"
          "\n\n",
          R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]})"
          "\n\ndata: ",
          R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11}})"
          "\n\ndata: [DONE]\n\n",
      }));
  Gateway gw(gateway_config(local.base_url(), remote.base_url()));
  simdjson::dom::parser parser;
  std::string output;
  auto result = run_script(parser, "stream.mjs", gw, output);
  EXPECT_TRUE(result["ok"].get_bool().value()) << output;
  EXPECT_EQ(std::string_view(result["content"].get_string().value()), "Hello");
  EXPECT_EQ(result["usage"]["completion_tokens"].get_int64().value(), 2);
  EXPECT_EQ(std::string_view(result["finish_reason"].get_string().value()), "stop");
  ASSERT_EQ(remote.requests().size(), 1u);
  // The usage event depends on this option being in the request that reaches the upstream.
  EXPECT_NE(remote.requests()[0].body.find(R"("stream_options":{"include_usage":true})"),
            std::string::npos);
  // The gateway also reads the usage as it relays the stream: the 9 prompt tokens are counted as
  // input of a remote stream.
  const auto stats = gw.state().stats->snapshot();
  EXPECT_EQ(stats.remote_stream_input_tokens, 9u);
}

}  // namespace
}  // namespace tollgard::test
