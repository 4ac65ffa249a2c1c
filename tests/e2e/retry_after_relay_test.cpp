// "retry-after" and "retry-after-ms" from any upstream answer reach the client on every kind of
// relayed answer: whole (remote, bypass, local), relayed as an event stream, and relayed as JSON
// by the streaming flow, whatever the status. The rate-limit headers keep their own rule: only
// the whole remote answers and the event streams carry them, and only they reach /stats.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/stats/stats.hpp"
#include "support/gateway.hpp"
#include "support/model_server.hpp"

namespace tollgard::test {
namespace {

const std::string kPath = "/v1/chat/completions";

// Classified META with confidence 0.90: fast routing sends it to the local model first.
constexpr std::string_view kLocalText = "who are you";

Reply with_limits(Reply reply) {
  return std::move(reply.with_header("Retry-After", "7")
                       .with_header("retry-after-ms", "7000")
                       .with_header("x-ratelimit-remaining-requests", "0"));
}

Reply too_many() {
  return with_limits(Reply::whole(429, {{"content-type", "application/json"}},
                                  R"({"error":{"message":"slow down"}})"));
}

TEST(RetryAfterRelay, ReachesTheClientOnEveryRelayedAnswer) {
  const std::string local_model = config::default_model();
  const struct {
    const char* name;
    std::optional<Reply> local;
    std::optional<Reply> remote;
    std::string body;
    net::Headers headers;
    unsigned status;
    bool rate_limits_relayed;  // unchanged: whole remote answers and event streams only
  } cases[] = {
      {"remote whole 429", std::nullopt, too_many(), chat_body("gpt-4o", "hello"), {}, 429, true},
      {"remote whole 200",
       std::nullopt,
       with_limits(Reply::chat_completion("hi", "gpt-4o")),
       chat_body("gpt-4o", "hello"),
       {},
       200,
       true},
      {"bypass whole 429",
       std::nullopt,
       too_many(),
       chat_body("gpt-4o", "hello"),
       {{"x-tollgard-bypass", "true"}},
       429,
       true},
      {"local whole 429",
       too_many(),
       std::nullopt,
       chat_body(local_model, "hello"),
       {},
       429,
       false},
      {"remote stream 429 relayed as an event stream",
       std::nullopt,
       too_many(),
       chat_body("gpt-4o", "hello", true),
       {},
       429,
       true},
      {"remote stream 200",
       std::nullopt,
       with_limits(Reply::event_stream({data_event("{}"), done_event()})),
       chat_body("gpt-4o", "hello", true),
       {},
       200,
       true},
      {"local stream 503 relayed as an event stream",
       with_limits(Reply::whole(503, {}, "busy")),
       std::nullopt,
       chat_body(local_model, "hello", true),
       {},
       503,
       true},
      {"local stream 400 relayed as JSON",
       with_limits(Reply::json(400, R"({"error":{"message":"bad temperature"}})")),
       std::nullopt,
       chat_body(local_model, "hello", true),
       {},
       400,
       false},
      {"overflow fallback 429 relayed as JSON",
       Reply::context_overflow(),
       too_many(),
       chat_body("gpt-4o", kLocalText, true),
       {},
       429,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelServers s;
    if (c.local) s.local.enqueue(kPath, *c.local);
    if (c.remote) s.remote.enqueue(kPath, *c.remote);
    Gateway gw(s.config());

    const auto answer = gw.chat(c.body, c.headers);

    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(net::find_header(answer.headers, "retry-after"), "7");
    EXPECT_EQ(net::find_header(answer.headers, "retry-after-ms"), "7000");
    EXPECT_EQ(net::find_header(answer.headers, "x-ratelimit-remaining-requests").has_value(),
              c.rate_limits_relayed);
    for (const auto& [model, entry] : gw.state().stats->snapshot().per_model) {
      EXPECT_FALSE(entry.rate_limits.count("retry-after")) << model;
    }
  }
}

// Only usable values are relayed, every value of a repeated field, in the upstream's order.
TEST(RetryAfterRelay, FollowsTheRuleOfTheOtherRelayedFields) {
  ModelServers s;
  s.remote.enqueue(kPath, Reply::whole(503,
                                       {{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"},
                                        {"retry-after-ms", "caf\xc3\xa9"},
                                        {"retry-after", "120"},
                                        {"retry-after-later", "1"}},
                                       "{}"));
  Gateway gw(s.config());
  const auto answer = gw.chat(chat_body("gpt-4o", "hello"));
  EXPECT_EQ(answer.status, 503u);
  std::vector<std::string> retry_after;
  for (const auto& header : answer.headers) {
    if (header.name.rfind("retry-after", 0) == 0)
      retry_after.push_back(header.name + "=" + header.value);
  }
  EXPECT_EQ(retry_after, (std::vector<std::string>{"retry-after=Wed, 21 Oct 2026 07:28:00 GMT",
                                                   "retry-after=120"}));
}

}  // namespace
}  // namespace tollgard::test
