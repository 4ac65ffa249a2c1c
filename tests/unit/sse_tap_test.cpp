// The tap's line scanning and usage recording, fed directly.
#include <gtest/gtest.h>

#include <random>

#include "server/chat/sse_line_scanner.hpp"
#include "server/chat/sse_tap_stream.hpp"
#include "server/stats/shared_stats.hpp"

namespace tollgard::server::chat {
namespace {

std::vector<std::string> scan(const std::vector<std::string>& chunks) {
  SseLineScanner scanner;
  std::vector<std::string> lines;
  for (const auto& c : chunks) scanner.feed(c, [&](std::string_view l) { lines.emplace_back(l); });
  return lines;
}

TEST(SseLineScanner, FindsTheSameLinesWhateverTheChunking) {
  const std::string stream =
      "data: {\"a\":1}\r\n\r\n: comment\nevent: x\ndata:[DONE]\n\ndata: tail without newline";
  const std::vector<std::string> expected = {"data: {\"a\":1}", "", ": comment", "event: x",
                                             "data:[DONE]", ""};
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> chunks;
    std::size_t at = 0;
    while (at < stream.size()) {
      const std::size_t n = 1 + random() % 7;
      chunks.push_back(stream.substr(at, n));
      at += n;
    }
    EXPECT_EQ(scan(chunks), expected) << "round " << round;
  }
}

TEST(SseLineScanner, GivesUpAPartialLineLongerThanTheCarryLimit) {
  const std::string limit(SseLineScanner::kMaxCarry, 'x');
  // Exactly the limit is carried; the line completes whole.
  EXPECT_EQ(scan({limit, "\n"}), std::vector<std::string>{limit});
  // One byte more is dropped; the rest of the line is a line of its own.
  EXPECT_EQ(scan({limit, "y", "rest\n"}), std::vector<std::string>{"rest"});
  SseLineScanner scanner;
  scanner.feed(limit + "y", [](std::string_view) {});
  EXPECT_EQ(scanner.carried(), 0u);
}

struct UsageCase {
  std::string line;
  std::uint64_t input;
  std::uint64_t output;
};

TEST(SseTapStream, RecordsOnlyQualifyingUsageLines) {
  const std::vector<UsageCase> cases = {
      {R"(data: {"usage":{"prompt_tokens":7,"completion_tokens":2}})", 7, 2},
      {R"(data:{"usage":{"prompt_tokens":7,"completion_tokens":2}})", 7, 2},
      {R"(data:  {"usage":{"prompt_tokens":7,"completion_tokens":2}})", 7, 2},
      {R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":5}})", 0, 5},
      {R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":0}})", 0, 0},
      {R"(data: {"usage":{"prompt_tokens":7}})", 0, 0},
      {R"(data: {"usage":{"prompt_tokens":12.0,"completion_tokens":1}})", 0, 0},
      {R"(data: {"usage":{"prompt_tokens":-1,"completion_tokens":1}})", 0, 0},
      {R"(data: {"usage":{"prompt_tokens":"7","completion_tokens":1}})", 0, 0},
      {R"(data: {"usage":null})", 0, 0},
      {R"(data: {"usage":{"prompt_tokens":7,"completion_tokens":2})", 0, 0},
      {R"(Data: {"usage":{"prompt_tokens":7,"completion_tokens":2}})", 0, 0},
      {R"(data: [DONE])", 0, 0},
  };
  for (const auto& c : cases) {
    auto stats = std::make_shared<stats::SharedStats>();
    SseTapStream tap(net::ResponseBody(), stats, "m", false, std::string("team"));
    tap.examine_line(c.line);
    const auto snapshot = stats->snapshot();
    EXPECT_EQ(snapshot.remote_stream_input_tokens, c.input) << c.line;
    EXPECT_EQ(snapshot.remote_stream_output_tokens, c.output) << c.line;
    if (c.input || c.output) {
      EXPECT_EQ(snapshot.per_model.at("m").input_tokens, c.input);
      EXPECT_EQ(snapshot.per_profile.at("team").output_tokens, c.output);
    }
  }
}

TEST(SseTapStream, LocalStreamsCountUnderTheLocalTotals) {
  auto stats = std::make_shared<stats::SharedStats>();
  SseTapStream tap(net::ResponseBody(), stats, "local-model", true, std::nullopt);
  tap.examine_line(R"(data: {"usage":{"prompt_tokens":3,"completion_tokens":4}})");
  tap.examine_line(R"(data: {"usage":{"prompt_tokens":3,"completion_tokens":4}})");
  const auto snapshot = stats->snapshot();
  EXPECT_EQ(snapshot.llm_stream_input_tokens, 6u) << "every usage event counts";
  EXPECT_EQ(snapshot.llm_stream_output_tokens, 8u);
  EXPECT_EQ(snapshot.remote_stream_input_tokens, 0u);
}

}  // namespace
}  // namespace tollgard::server::chat
