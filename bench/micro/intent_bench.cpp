// The routing decision's per-request cost: classifying the newest user message and fitting a
// conversation into the local budget, in bytes of message text per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "intent/fast_classifier.hpp"
#include "intent/first_keyword_group.hpp"
#include "intent/keyword_groups.hpp"
#include "server/chat/local_budget.hpp"

namespace {

using tollgard::types::ChatMessage;
using tollgard::types::Intent;
using tollgard::types::MessageContent;
using tollgard::types::MessageRole;

// Prose about the gateway itself, drawn so that no classifier keyword occurs in it: the scan
// must look at every byte and never stop early.
std::string prose(std::size_t size, bool with_accents, std::uint32_t seed) {
  static constexpr std::string_view kWords[] = {
      "the",     "a",        "of",     "and",         "to",      "we",      "value",   "when",
      "our",     "gateway",  "sends",  "every",       "request", "through", "one",     "shared",
      "client",  "that",     "keeps",  "connections", "open",    "for",     "later",   "then",
      "writes",  "answer",   "back",   "quickly",     "module",  "owns",    "its",     "state",
      "while",   "workers",  "share",  "nothing",     "else",    "streams", "carry",   "tokens",
      "from",    "upstream", "server", "into",        "local",   "model",   "context", "window",
      "bytes",   "memory",   "queue",  "thread",      "lock",    "timer",   "socket",  "header",
      "body",    "chunk",    "line",   "field",       "key",     "name",    "path",    "route",
      "config",  "file",     "option", "default",     "limit",   "size",    "The",     "It",
      "Gateway", "JSON",     "HTTP/2", "0x7f",        "42",      "(self)",  "x += 1;", "return",
  };
  static constexpr std::string_view kAccented[] = {"caf\u00E9", "na\u00EFve", "\u00DCber",
                                                   "\u03A3\u03C4\u03BF"};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> punctuation(0, 15);
  std::string text;
  text.reserve(size + 32);
  while (text.size() < size) {
    if (with_accents && punctuation(rng) == 0) {
      text += kAccented[word(rng) % std::size(kAccented)];
    } else {
      text += kWords[word(rng)];
    }
    const int p = punctuation(rng);
    text += p == 0 ? ". " : p == 1 ? ",\n" : " ";
  }
  text.resize(size);
  return text;
}

ChatMessage message(MessageRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent(std::move(text));
  return m;
}

void classify(benchmark::State& state, bool with_accents) {
  const std::size_t size = 1 << 20;
  const std::vector<ChatMessage> messages = {
      message(MessageRole::system, "You are a coding assistant."),
      message(MessageRole::user, prose(size, with_accents, 1)),
  };
  if (tollgard::intent::FastClassifier::classify_fast(messages).reasoning !=
      "No patterns matched, using default") {
    state.SkipWithError("the generated text holds a keyword");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(tollgard::intent::FastClassifier::classify_fast(messages));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The keyword search alone, beside what it replaces: every keyword of every group searched for
// in turn (std::string_view::find), which is what first_keyword_group is equal to.
void BM_keyword_scan(benchmark::State& state) {
  const std::string text = prose(1 << 20, false, 1);
  for (auto _ : state) benchmark::DoNotOptimize(tollgard::intent::first_keyword_group(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_keyword_scan);

void BM_keyword_find_each(benchmark::State& state) {
  const std::string text = prose(1 << 20, false, 1);
  for (auto _ : state) {
    std::size_t found = std::size(tollgard::intent::kKeywordGroups);
    for (std::size_t g = 0; g < std::size(tollgard::intent::kKeywordGroups); ++g) {
      bool hit = false;
      for (const std::string_view keyword : tollgard::intent::kKeywordGroups[g].keywords) {
        if (text.find(keyword) != std::string::npos) {
          hit = true;
          break;
        }
      }
      if (hit) {
        found = g;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_keyword_find_each);

void BM_classify_ascii(benchmark::State& state) { classify(state, false); }
void BM_classify_non_ascii(benchmark::State& state) { classify(state, true); }
BENCHMARK(BM_classify_ascii);
BENCHMARK(BM_classify_non_ascii);

// A 2 MiB conversation of 400 messages (a system prompt, then user and assistant turns).
// Argument: the token budget; 6144 keeps the last turn or two, 2^21 keeps everything.
// Keeping everything copies 2 MiB in 400 allocations per iteration; where the allocator hands
// the freed memory back to the kernel each time (glibc's trimming), page faults dominate that
// case, so compare it under MALLOC_TRIM_THRESHOLD_=1000000000 as well.
void BM_truncate(benchmark::State& state) {
  const std::size_t kMessages = 400;
  const std::size_t kMessageSize = (std::size_t{2} << 20) / kMessages;
  std::vector<ChatMessage> messages;
  messages.reserve(kMessages);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < kMessages; ++i) {
    const MessageRole role = i == 0  ? MessageRole::system
                             : i % 2 ? MessageRole::user
                                     : MessageRole::assistant;
    messages.push_back(message(role, prose(kMessageSize, false, static_cast<std::uint32_t>(i))));
    bytes += kMessageSize;
  }
  const auto budget = static_cast<std::uint64_t>(state.range(0));
  std::size_t kept = 0;
  for (auto _ : state) {
    auto result = tollgard::server::chat::truncate_for_local(messages, budget);
    kept = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_truncate)->Arg(6144)->Arg(std::int64_t{1} << 21);

}  // namespace
