// Which local refusals of a streamed request count as a context overflow, through the real
// gateway: the error bodies of the common local servers, as they send them, take the remote
// fallback; other refusals are relayed as before.
#include <gtest/gtest.h>

#include <string>

#include "support/gateway.hpp"
#include "support/log_capture.hpp"
#include "support/model_server.hpp"

namespace tollgard::test {
namespace {

using namespace std::chrono_literals;

const std::string kPath = "/v1/chat/completions";

// Classified META with confidence 0.90: fast routing sends it to the local model first.
constexpr std::string_view kLocalText = "who are you";

struct Refusal {
  const char* server;
  unsigned status;
  std::string body;
};

// Each server's overflow as it answers a chat request that does not fit.
const Refusal kOverflows[] = {
    {"llama.cpp", 400,
     R"({"error":{"code":400,"message":"request (4476 tokens) exceeds the available context size (4096 tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":4476,"n_ctx":4096}})"},
    {"llama.cpp reporting it as a server error", 500,
     R"({"error":{"code":500,"message":"the request exceeds the available context size. try increasing the context size or enable context shift","type":"exceed_context_size_error","n_prompt_tokens":1407,"n_ctx":256}})"},
    {"llama.cpp with a full context", 500,
     R"({"error":{"code":500,"message":"Context size has been exceeded.","type":"server_error"}})"},
    {"vLLM", 400,
     R"({"object":"error","message":"This model's maximum context length is 4096 tokens. However, you requested 5000 tokens (4000 in the messages, 1000 in the completion). Please reduce the length of the messages or completion.","type":"BadRequestError","param":null,"code":400})"},
    {"vLLM, later releases", 400,
     R"({"error":{"message":"This model's maximum context length is 2048 tokens. However, your request has 8 input tokens plus 2045 'max_tokens'. Please reduce one or the other.","type":"BadRequestError","param":"input_tokens, max_tokens","code":400}})"},
    {"Ollama", 400, R"({"error":"the input length exceeds the context length"})"},
    {"Ollama reporting it as a server error, OpenAI-compatible route", 500,
     R"({"error":{"message":"the input length exceeds the context length","type":"api_error","param":null,"code":null}})"},
};

TEST(ContextOverflow, EachServersOverflowTakesTheRemoteFallback) {
  for (const auto& c : kOverflows) {
    SCOPED_TRACE(c.server);
    ModelServers s;
    s.local.enqueue(kPath, Reply::json(c.status, c.body));
    const auto events = chat_stream_events({"from remote"}, "gpt-4o");
    s.remote.enqueue(kPath, Reply::event_stream(events));
    Gateway gw(s.config());
    LogCapture logs;

    const auto answer = gw.chat(chat_body("gpt-4o", kLocalText, true));

    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, join(events));
    ASSERT_EQ(s.remote.requests().size(), 1u);
    EXPECT_NE(s.remote.requests()[0].body.find(R"("model":"gpt-4o")"), std::string::npos);
    EXPECT_TRUE(
        logs.first_record("Local LLM " + std::to_string(c.status) + " (model=gpt-4o): " + c.body));
    EXPECT_TRUE(logs.first_record("Context overflow — falling back to remote for model=gpt-4o"));
  }
}

// A 500 counts only with a server's own marker: today's generic words, a marker past what is
// read ahead, another status, or a request that names the local model leave the answer relayed
// as an event stream, byte for byte, as before.
TEST(ContextOverflow, OtherRefusalsAreRelayedAsBefore) {
  const std::string long_body = std::string(100 * 1024, ' ') + kOverflows[2].body;
  const struct {
    const char* name;
    unsigned status;
    std::vector<std::string> pieces;
    bool names_local_model;
  } cases[] = {
      {"500 with the generic words only",
       500,
       {R"({"error":{"code":500,"message":"failed to load the context: cannot exceed memory"}})"},
       false},
      {"500 whose marker comes after 64 KiB, in pieces", 500,
       split_at(long_body, {10, 40000, 70000}), false},
      {"503 with a marker", 503, {kOverflows[5].body}, false},
      {"500 with a marker on an explicit local request", 500, {kOverflows[1].body}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelServers s;
    s.local.enqueue(kPath, Reply::event_stream(c.pieces).with_status(c.status));
    Gateway gw(s.config());
    LogCapture logs;
    const std::string model = c.names_local_model ? config::default_model() : "gpt-4o";

    const auto answer = gw.chat(chat_body(model, kLocalText, true));

    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.complete);
    EXPECT_EQ(answer.body, join(c.pieces));
    EXPECT_EQ(net::find_header(answer.headers, "content-type"), "text/event-stream");
    EXPECT_TRUE(s.remote.requests().empty());
    EXPECT_FALSE(logs.first_record("Context overflow"));
    EXPECT_TRUE(logs.first_record("Stream upstream returned non-2xx: " + std::to_string(c.status)));
    EXPECT_TRUE(logs.wait_for_record("Stream complete (model=", 5s));
  }
}

}  // namespace
}  // namespace tollgard::test
