// The secret scanner, in bytes of text per second: a 2 MiB conversation with no secret, as
// one text and as the fields of the 400-message request (whose escaped strings are decoded
// first); the same text with 40 to 400 custom rules added (one database, one pass); and
// repetitive texts of two sizes, whose throughput must not fall as they grow (linear time).
// Measured on this machine's Hyperscan 5.4: the text scan runs at the same speed from 0 to
// 40 custom rules, about 2.6 times slower from 100 on (where the literal matcher changes),
// and again the same up to 400.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "boundary/request_scan.hpp"
#include "boundary/secret_scanner.hpp"
#include "conversation.hpp"
#include "types/decode_chat_request.hpp"
#include "types/encode_chat_request.hpp"

namespace {

using tollgard::boundary::CustomRule;
using tollgard::boundary::ScannerSettings;
using tollgard::boundary::SecretScanner;
using namespace tollgard::types;

SecretScanner compile(const ScannerSettings& settings) {
  auto scanner = SecretScanner::compile(settings);
  if (!scanner) throw std::runtime_error(scanner.error().display());
  return std::move(scanner).value();
}

// The request as the gateway holds it after decoding: long texts with escapes kept escaped.
const ChatCompletionRequest& request() {
  static const ChatCompletionRequest decoded = [] {
    auto r = decode_chat_request(encode_chat_request(tollgard::bench::conversation()));
    if (!r) throw std::runtime_error("the conversation does not decode");
    return std::move(r).value();
  }();
  return decoded;
}

// Every text of the request, one after the other.
const std::string& conversation_text() {
  static const std::string text = [] {
    std::string out;
    for (const auto& m : request().messages) {
      out += m.text_content();
      if (m.tool_calls) {
        for (const auto& call : *m.tool_calls) call.function.arguments.append_text(out);
      }
    }
    return out;
  }();
  return text;
}

// Rules of an imagined company's credential formats: a prefix and a hex body each.
ScannerSettings custom_rules(int count) {
  ScannerSettings settings;
  for (int i = 0; i < count; ++i) {
    settings.custom_rules.push_back(
        CustomRule{"corp-" + std::to_string(i), "corp" + std::to_string(i) + "_[0-9a-f]{32}"});
  }
  return settings;
}

void BM_scan_conversation_text(benchmark::State& state) {
  const SecretScanner scanner = compile(custom_rules(static_cast<int>(state.range(0))));
  const std::string& text = conversation_text();
  if (!scanner.scan(text).empty()) state.SkipWithError("the conversation holds a finding");
  for (auto _ : state) {
    auto findings = scanner.scan(text);
    benchmark::DoNotOptimize(findings);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["rules"] = static_cast<double>(scanner.rule_count());
}
BENCHMARK(BM_scan_conversation_text)
    ->ArgName("custom_rules")
    ->Arg(0)
    ->Arg(40)
    ->Arg(100)
    ->Arg(400)
    ->Unit(benchmark::kMicrosecond);

// What the gateway runs per request: every field, escaped texts decoded into a scratch.
void BM_scan_request(benchmark::State& state) {
  const SecretScanner scanner = compile({});
  if (!tollgard::boundary::scan_request(scanner, request()).empty()) {
    state.SkipWithError("the conversation holds a finding");
  }
  for (auto _ : state) {
    auto findings = tollgard::boundary::scan_request(scanner, request());
    benchmark::DoNotOptimize(findings);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * conversation_text().size()));
}
BENCHMARK(BM_scan_request)->Unit(benchmark::kMicrosecond);

std::string repeated(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  return out;
}

std::string base64(std::size_t size) {
  std::string out;
  for (std::uint32_t seed = 7; out.size() < size;) {
    seed = seed * 1664525u + 1013904223u;
    out += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[seed >> 26];
  }
  return out;
}

// Texts that stress one part each: no literal at all, a separator repeated, a value with no
// end, a key repeated, overlapping key ids (a match at every fourth byte), a private key body.
std::string pathological(std::int64_t kind, std::size_t size) {
  switch (kind) {
    case 0:
      return std::string(size, 'a');
    case 1:
      return std::string(size, '=');
    case 2:
      return base64(size);
    case 3:
      return "secret_key = " + base64(size);
    case 4:
      return repeated("password=", size);
    case 5:
      return repeated("AKIA", size);
    default:
      return "-----BEGIN PRIVATE KEY-----\n" + repeated(base64(64) + "\n", size);
  }
}

void BM_scan_pathological(benchmark::State& state) {
  static const char* const kNames[] = {"one byte",  "= signs", "base64",  "secret_key = base64",
                                       "password=", "AKIA",    "key body"};
  const SecretScanner scanner = compile({});
  const std::string text =
      pathological(state.range(0), static_cast<std::size_t>(state.range(1)) << 20);
  for (auto _ : state) {
    auto findings = scanner.scan(text);
    benchmark::DoNotOptimize(findings);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_scan_pathological)
    ->ArgNames({"kind", "MiB"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {1, 4}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
