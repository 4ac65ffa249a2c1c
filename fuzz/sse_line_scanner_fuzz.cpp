// Arbitrary bytes, cut into arbitrary chunks, relayed through the event-stream tap. The
// input's front supplies the stream bytes; its back supplies the chunk lengths (and whether a
// chunk repeats one byte many times, which reaches the carry limit of partial lines with small
// inputs, or fills the partial line to within two bytes of that limit), whether the stream ends
// with a transport error, and the tap's local flag and profile. Properties checked, aborting on the
// first violation:
// - every chunk the tap answers is the chunk it was given, byte for byte, in order, and the
//   stream then ends (or fails) as its source did;
// - after each chunk, the usage recorded equals what an independent oracle expects: it splits
//   the stream byte by byte at line feeds (one carriage return before a line feed is not part
//   of the line), gives up a partial line that is longer than 65,536 bytes at the end of a
//   chunk, and counts a line only when it is "data:" with a JSON payload whose usage holds
//   two integer counts, not both zero;
// - the end is logged with the number of bytes relayed, and a failure is counted once.
#include <fuzzer/FuzzedDataProvider.h>
#include <simdjson.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/chat/chunk_source.hpp"
#include "server/chat/sse_line_scanner.hpp"
#include "server/chat/sse_tap_stream.hpp"
#include "server/stats/shared_stats.hpp"
#include "util/log.hpp"
#include "util/log_backend.hpp"

namespace {

using namespace tollgard;
using server::chat::SseTapStream;

constexpr std::size_t kCarryLimit = 65536;
static_assert(server::chat::SseLineScanner::kMaxCarry == kCarryLimit,
              "the oracle follows the scanner's documented carry limit");
// Keeps a single execution cheap whatever the chunk lengths say.
constexpr std::size_t kMaxStreamBytes = 1 << 20;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Records pass every filter, so the tap's messages are formatted, and go nowhere.
class DiscardBackend final : public log::Backend {
 public:
  bool enabled(std::string_view, log::Level) const override { return true; }
  void write(std::string_view, log::Level, std::string_view) override {}
  bool flush(std::chrono::milliseconds) override { return true; }
};

class ChunkList final : public server::chat::ChunkSource {
 public:
  ChunkList(const std::vector<std::string>& chunks, bool fails) : chunks_(chunks), fails_(fails) {}

  net::awaitable<Result<std::optional<std::string>, net::HttpError>> next() override {
    if (next_ < chunks_.size()) co_return std::optional<std::string>(chunks_[next_++]);
    if (fails_) {
      net::HttpError error;
      error.kind = net::HttpError::Kind::body;
      error.message = "connection reset";
      co_return unexpected(std::move(error));
    }
    co_return std::optional<std::string>();
  }

 private:
  const std::vector<std::string>& chunks_;
  bool fails_;
  std::size_t next_ = 0;
};

struct Counts {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t events = 0;  // usage lines recorded (oracle only)
};

// The first member of `object` named `key` (the tap reads the first of duplicate keys).
std::optional<simdjson::dom::element> first_member(simdjson::dom::object object,
                                                   std::string_view key) {
  for (const auto field : object) {
    if (field.key == key) return field.value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> token_count(simdjson::dom::object usage, std::string_view key) {
  const auto value = first_member(usage, key);
  if (!value) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64().value_unsafe();
  return std::nullopt;  // negative integers, fractions, exponents and non-numbers do not count
}

// What the tap must record for one complete line (without its line feed), if anything.
std::optional<Counts> expected_usage(std::string_view line, simdjson::dom::parser& parser) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 5 || line.substr(0, 5) != "data:") return std::nullopt;
  std::string_view payload = line.substr(5);
  if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
  if (payload == "[DONE]") return std::nullopt;
  const simdjson::padded_string copy(payload);
  simdjson::dom::element root;
  if (parser.parse(copy).get(root) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::object object;
  if (root.get(object) != simdjson::SUCCESS) return std::nullopt;
  const auto usage_value = first_member(object, "usage");
  simdjson::dom::object usage;
  if (!usage_value || usage_value->get(usage) != simdjson::SUCCESS) return std::nullopt;
  const auto input = token_count(usage, "prompt_tokens");
  const auto output = token_count(usage, "completion_tokens");
  if (!input || !output || (*input == 0 && *output == 0)) return std::nullopt;
  return Counts{*input, *output};
}

// Running totals after each chunk, as the tap must have recorded them (wrapping, as the
// statistics' unsigned counters do).
std::vector<Counts> oracle(const std::vector<std::string>& chunks) {
  static simdjson::dom::parser parser;
  std::vector<Counts> totals;
  Counts running;
  std::string line;
  for (const auto& chunk : chunks) {
    for (const char byte : chunk) {
      if (byte != '\n') {
        line.push_back(byte);
        continue;
      }
      if (const auto usage = expected_usage(line, parser)) {
        running.input += usage->input;
        running.output += usage->output;
        running.events += 1;
      }
      line.clear();
    }
    if (line.size() > kCarryLimit) line.clear();
    totals.push_back(running);
  }
  return totals;
}

Counts recorded(const server::stats::Stats& stats, bool is_local) {
  if (is_local) return {stats.llm_stream_input_tokens, stats.llm_stream_output_tokens};
  return {stats.remote_stream_input_tokens, stats.remote_stream_output_tokens};
}

void check_model_and_profile(const server::stats::Stats& stats, const Counts& total,
                             const std::optional<std::string>& profile) {
  // The entries exist once a usage line was recorded, whatever their totals add up to.
  const bool any = total.events != 0;
  const auto model = stats.per_model.find("m");
  check((model != stats.per_model.end()) == any);
  if (any) {
    check(model->second.input_tokens == total.input);
    check(model->second.output_tokens == total.output);
  }
  const auto entry = profile ? stats.per_profile.find(*profile) : stats.per_profile.end();
  check((entry != stats.per_profile.end()) == (any && profile.has_value()));
  check(stats.per_profile.size() == (any && profile ? 1u : 0u));
  if (any && profile) {
    check(entry->second.input_tokens == total.input);
    check(entry->second.output_tokens == total.output);
  }
}

// The end line's "bytes=N)" count.
std::optional<std::uint64_t> logged_bytes(std::string_view message) {
  const auto at = message.find("bytes=");
  if (at == std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t i = at + 6; i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i) {
    n = n * 10 + static_cast<std::uint64_t>(message[i] - '0');
  }
  return n;
}

struct Capture {
  std::vector<std::string> messages;
};

Capture& capture() {
  static Capture instance;
  return instance;
}

void set_up_logging() {
  static const bool done = [] {
    log::install(std::make_shared<DiscardBackend>());
    log::set_observer([](std::string_view, log::Level, std::string_view message) {
      capture().messages.emplace_back(message);
    });
    return true;
  }();
  (void)done;
}

net::awaitable<void> relay(SseTapStream& tap, const std::vector<std::string>& chunks, bool fails,
                           const std::shared_ptr<server::stats::SharedStats>& stats,
                           const std::vector<Counts>& expected, bool is_local,
                           const std::optional<std::string>& profile, bool& finished) {
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto answer = co_await tap.next();
    check(answer.status == net::BodyStream::Status::chunk);
    check(answer.bytes == chunks[i]);
    const auto snapshot = stats->snapshot();
    const Counts got = recorded(snapshot, is_local);
    check(got.input == expected[i].input && got.output == expected[i].output);
    const Counts other = recorded(snapshot, !is_local);
    check(other.input == 0 && other.output == 0);
    check_model_and_profile(snapshot, expected[i], profile);
  }
  const auto last = co_await tap.next();
  check(last.status == (fails ? net::BodyStream::Status::failed : net::BodyStream::Status::end));
  check(last.bytes.empty());
  check(stats->snapshot().stream_mid_errors == (fails ? 1u : 0u));
  finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  set_up_logging();
  FuzzedDataProvider provider(data, size);
  const bool fails = provider.ConsumeBool();
  const bool is_local = provider.ConsumeBool();
  std::optional<std::string> profile;
  if (provider.ConsumeBool()) profile = "p";

  std::vector<std::string> chunks;
  std::size_t total = 0;
  std::size_t partial = 0;  // bytes after the last line feed so far
  while (provider.remaining_bytes() > 0 && total < kMaxStreamBytes) {
    const int kind = provider.ConsumeIntegralInRange<int>(0, 15);
    const auto length = provider.ConsumeIntegralInRange<std::size_t>(1, 512);
    std::string chunk;
    if (kind == 14) {
      // One byte many times: long partial lines without huge inputs.
      chunk.assign(std::min(length * 256, kMaxStreamBytes - total),
                   provider.ConsumeIntegral<char>());
    } else if (kind == 15) {
      // A partial line that ends within a few bytes of the carry limit.
      const std::size_t room = kCarryLimit - std::min(partial, kCarryLimit) + length % 5;
      const std::size_t fill = room > 2 ? room - 2 : 1;
      chunk.assign(std::min(fill, kMaxStreamBytes - total), provider.ConsumeIntegral<char>());
    } else {
      chunk = provider.ConsumeBytesAsString(length);
    }
    if (chunk.empty()) break;
    total += chunk.size();
    const auto lf = chunk.rfind('\n');
    partial = lf == std::string::npos ? partial + chunk.size() : chunk.size() - lf - 1;
    if (partial > kCarryLimit) partial = 0;  // given up, as the scanner's contract says
    chunks.push_back(std::move(chunk));
  }
  const std::vector<Counts> expected = oracle(chunks);

  auto stats = std::make_shared<server::stats::SharedStats>();
  capture().messages.clear();
  {
    SseTapStream tap(std::make_unique<ChunkList>(chunks, fails), stats, "m", is_local, profile);
    boost::asio::io_context context;
    bool finished = false;
    boost::asio::co_spawn(context,
                          relay(tap, chunks, fails, stats, expected, is_local, profile, finished),
                          boost::asio::detached);
    context.run();
    check(finished);
  }
  // One end line, carrying the count of bytes relayed.
  check(capture().messages.size() == 1);
  check(logged_bytes(capture().messages.front()) == total);
  return 0;
}
