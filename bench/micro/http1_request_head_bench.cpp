// A typical request head of a chat client (about 300 bytes) read by the fast head reader,
// beside the general parser fed the same bytes with the copy into a Request that the
// connection makes of its result.
#include <benchmark/benchmark.h>

#include <string>
#include <variant>

#include "../../tests/support/beast_request_head.hpp"
#include "net/http1_request_head.hpp"

namespace {

const std::string kHead =
    "POST /v1/chat/completions HTTP/1.1\r\n"
    "Host: 127.0.0.1:4000\r\n"
    "User-Agent: OpenAI/Python 1.30.1\r\n"
    "Accept: application/json\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Connection: keep-alive\r\n"
    "Content-Type: application/json\r\n"
    "Authorization: Bearer sk-local-0123456789\r\n"
    "x-stainless-lang: python\r\n"
    "x-stainless-retry-count: 0\r\n"
    "Content-Length: 1234\r\n"
    "\r\n";

void BM_FastHeadReader(benchmark::State& state) {
  for (auto _ : state) {
    auto head = tollgard::net::parse_request_head(kHead);
    if (!std::holds_alternative<tollgard::net::RequestHead>(head))
      state.SkipWithError("head not taken");
    benchmark::DoNotOptimize(head);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHead.size()));
  state.counters["head_bytes"] = static_cast<double>(kHead.size());
}
BENCHMARK(BM_FastHeadReader);

void BM_GeneralParserAndCopy(benchmark::State& state) {
  for (auto _ : state) {
    auto reading = tollgard::test::read_with_beast(kHead);
    if (reading.outcome != tollgard::test::BeastOutcome::head) state.SkipWithError("head refused");
    benchmark::DoNotOptimize(reading);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHead.size()));
  state.counters["head_bytes"] = static_cast<double>(kHead.size());
}
BENCHMARK(BM_GeneralParserAndCopy);

}  // namespace
