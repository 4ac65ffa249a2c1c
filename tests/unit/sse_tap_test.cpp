// The tap's line scanning and usage recording, fed directly.
#include <gtest/gtest.h>

#include <random>

#include "server/chat/chunk_source.hpp"
#include "server/chat/sse_line_scanner.hpp"
#include "server/chat/sse_tap_stream.hpp"
#include "server/stats/shared_stats.hpp"
#include "support/run_coroutine.hpp"

namespace tollgard::server::chat {
namespace {

// Feeds the chunks in order to one scanner, so a line cut between two chunks is joined from what
// the scanner carries. Text after the last line feed is not returned.
std::vector<std::string> scan(const std::vector<std::string>& chunks) {
  SseLineScanner scanner;
  std::vector<std::string> lines;
  // The callback gets a view, which owns no bytes, so each line is copied into the vector.
  for (const auto& c : chunks) scanner.feed(c, [&](std::string_view l) { lines.emplace_back(l); });
  return lines;
}

TEST(SseLineScanner, FindsTheSameLinesWhateverTheChunking) {
  const std::string stream =
      "data: {\"a\":1}\r\n\r\n: comment\nevent: x\ndata:[DONE]\n\ndata: tail without newline";
  // The carriage return before a line feed is stripped, blank lines come out as empty strings, and
  // the tail is absent because no line feed ends it.
  const std::vector<std::string> expected = {"data: {\"a\":1}", "", ": comment", "event: x",
                                             "data:[DONE]",     ""};
  // The fixed seed gives the same cuts on each run, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> chunks;
    std::size_t at = 0;
    while (at < stream.size()) {
      // Sizes run from 1 to 7, small enough to cut inside a CRLF pair or a field name. The last
      // substr is clamped to the end of the stream.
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
  // Going one byte over the limit empties the carry; it is not trimmed back to the limit.
  scanner.feed(limit + "y", [](std::string_view) {});
  EXPECT_EQ(scanner.carried(), 0u);
}

// Zero in both counts covers a line that records nothing as well as a usage of zero, since the
// totals look the same.
struct UsageCase {
  std::string line;
  std::uint64_t input;
  std::uint64_t output;
};

TEST(SseTapStream, RecordsOnlyQualifyingUsageLines) {
  // None, one or two spaces may follow the colon. A missing count, a fraction, a negative number,
  // a string, a null usage, JSON without its last brace and a capitalised field name all leave the
  // totals at zero.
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
      // Key names spelled with escapes are the same names.
      {R"(data: {"usage":{"prompt\u005ftokens":7,"\u0063ompletion_tokens":2}})", 7, 2},
      {R"(data: {"\u0075sage":{"prompt_tokens":7,"completion_tokens":2}})", 7, 2},
      {R"(data: [DONE])", 0, 0},
  };
  for (const auto& c : cases) {
    // A new store for each case, so the totals come from this one line.
    auto stats = std::make_shared<stats::SharedStats>();
    // The body stays empty because examine_line is called directly. The false flag sends the
    // tokens to the remote totals.
    SseTapStream tap(net::ResponseBody(), stats, "m", false, std::string("team"));
    tap.examine_line(c.line);
    const auto snapshot = stats->snapshot();
    EXPECT_EQ(snapshot.remote_stream_input_tokens, c.input) << c.line;
    EXPECT_EQ(snapshot.remote_stream_output_tokens, c.output) << c.line;
    // at() throws on a missing key, so the entries are looked up only when some tokens were
    // expected.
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
  // The same line again is added, not taken as a repeat: 3 + 3 = 6 and 4 + 4 = 8.
  tap.examine_line(R"(data: {"usage":{"prompt_tokens":3,"completion_tokens":4}})");
  const auto snapshot = stats->snapshot();
  EXPECT_EQ(snapshot.llm_stream_input_tokens, 6u) << "every usage event counts";
  EXPECT_EQ(snapshot.llm_stream_output_tokens, 8u);
  EXPECT_EQ(snapshot.remote_stream_input_tokens, 0u);
}

// Chunks handed out in order, then the end or a transport error.
class ChunkList final : public ChunkSource {
 public:
  ChunkList(std::vector<std::string> chunks, bool fails)
      : chunks_(std::move(chunks)), fails_(fails) {}

  // An empty optional in a successful result means the end, while a transport error is the
  // unexpected side. Further calls repeat that answer, since next_ no longer moves.
  net::awaitable<Result<std::optional<std::string>, net::HttpError>> next() override {
    if (next_ < chunks_.size()) co_return std::optional<std::string>(chunks_[next_++]);
    if (!fails_) co_return std::optional<std::string>();
    net::HttpError error;
    error.kind = net::HttpError::Kind::body;
    error.message = "connection reset";
    co_return unexpected(std::move(error));
  }

 private:
  std::vector<std::string> chunks_;
  bool fails_;
  std::size_t next_ = 0;
};

struct Relayed {
  std::vector<std::string> chunks;
  net::BodyStream::Status last = net::BodyStream::Status::chunk;
  // Remote input tokens recorded after each chunk was answered.
  std::vector<std::uint64_t> input_after_chunk;
};

// Pulls from the tap until it answers with something other than a chunk, and keeps that final
// status in last.
Relayed relay(std::vector<std::string> chunks, bool fails,
              const std::shared_ptr<stats::SharedStats>& stats) {
  SseTapStream tap(std::make_unique<ChunkList>(std::move(chunks), fails), stats, "m", false,
                   std::nullopt);
  Relayed relayed;
  boost::asio::io_context context;
  // The lambda captures nothing and takes its state as parameters, which live in the coroutine
  // frame; captures would live in the temporary closure.
  test::run_coroutine(
      context,
      [](SseTapStream& tap, Relayed& out,
         std::shared_ptr<stats::SharedStats> stats) -> net::awaitable<void> {
        for (;;) {
          auto chunk = co_await tap.next();
          if (chunk.status != net::BodyStream::Status::chunk) {
            out.last = chunk.status;
            co_return;
          }
          out.chunks.push_back(std::move(chunk.bytes));
          // Read before the next pull, so each entry shows which chunk caused the recording.
          out.input_after_chunk.push_back(stats->snapshot().remote_stream_input_tokens);
        }
      }(tap, relayed, stats));
  return relayed;
}

TEST(SseTapStream, RelaysEveryChunkUnchangedAndRecordsAUsageLineWhenItsLineFeedArrives) {
  // The key prompt_tokens is split between the first two chunks. The JSON is complete after the
  // second, but its line feed comes with the third, hence 0, 0, 5.
  const std::vector<std::string> chunks = {
      "data: {\"choices\":[]}\n\ndata: {\"usage\":{\"prompt_",
      "tokens\":5,\"completion_tokens\":1}}",
      "\r\n\ndata: [DONE]\n\n",
  };
  auto stats = std::make_shared<stats::SharedStats>();
  const Relayed relayed = relay(chunks, false, stats);
  EXPECT_EQ(relayed.chunks, chunks);
  EXPECT_EQ(relayed.last, net::BodyStream::Status::end);
  EXPECT_EQ(relayed.input_after_chunk, (std::vector<std::uint64_t>{0, 0, 5}));
  EXPECT_EQ(stats->snapshot().stream_mid_errors, 0u);
}

TEST(SseTapStream, PassesOnATransportErrorAndCountsIt) {
  auto stats = std::make_shared<stats::SharedStats>();
  // The chunk before the failure is still delivered; the error shows up on the following pull.
  const Relayed relayed = relay({"data: {}\n"}, true, stats);
  EXPECT_EQ(relayed.chunks, std::vector<std::string>{"data: {}\n"});
  EXPECT_EQ(relayed.last, net::BodyStream::Status::failed);
  EXPECT_EQ(stats->snapshot().stream_mid_errors, 1u);
}

}  // namespace
}  // namespace tollgard::server::chat
