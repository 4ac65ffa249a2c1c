// Decoding and encoding of a large chat request, beside a plain simdjson walk of the same
// body (every field visited, nothing kept) as the practical ceiling.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "conversation.hpp"
#include "types/decode_chat_request.hpp"
#include "types/encode_chat_request.hpp"

// Counts heap allocations so that the benchmarks can show them per iteration.
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tollgard::types;

using tollgard::bench::conversation;

const std::string& body() {
  static const std::string text = encode_chat_request(conversation());
  return text;
}

// The simdjson kernels a decode runs on: the structure pass and string unescaping use the
// one chosen at run time for this processor; the On-Demand walk through the document is the
// one fixed at compile time for the build's target.
std::string simdjson_kernels() {
  return std::string("structure: ") + std::string(simdjson::get_active_implementation()->name()) +
         ", walk: " + std::string(simdjson::builtin_implementation()->name());
}

void report(benchmark::State& state, std::uint64_t allocations_before) {
  state.SetLabel(simdjson_kernels());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
  state.counters["body_bytes"] = static_cast<double>(body().size());
  state.counters["allocs_per_iter"] =
      static_cast<double>(g_allocations.load() - allocations_before) /
      static_cast<double>(state.iterations());
}

void BM_decode(benchmark::State& state) {
  const std::string& json = body();
  if (!decode_chat_request(json)) state.SkipWithError("body does not decode");
  const auto before = g_allocations.load();
  for (auto _ : state) {
    auto request = decode_chat_request(json);
    benchmark::DoNotOptimize(request);
  }
  report(state, before);
}
BENCHMARK(BM_decode)->Unit(benchmark::kMicrosecond);

// The server keeps kJsonPadding spare bytes after the body, so no copy is made.
void BM_decode_in_place(benchmark::State& state) {
  std::string json;
  json.reserve(body().size() + kJsonPadding);
  json = body();
  if (!decode_chat_request_in_place(json)) state.SkipWithError("body does not decode");
  const auto before = g_allocations.load();
  for (auto _ : state) {
    auto request = decode_chat_request_in_place(json);
    benchmark::DoNotOptimize(request);
  }
  report(state, before);
}
BENCHMARK(BM_decode_in_place)->Unit(benchmark::kMicrosecond);

// Each outbound attempt encodes into a new buffer.
void BM_encode(benchmark::State& state) {
  const auto request = decode_chat_request(body());
  const auto before = g_allocations.load();
  for (auto _ : state) {
    std::string out = encode_chat_request(*request);
    benchmark::DoNotOptimize(out);
  }
  report(state, before);
}
BENCHMARK(BM_encode)->Unit(benchmark::kMicrosecond);

void BM_encode_reused_buffer(benchmark::State& state) {
  const auto request = decode_chat_request(body());
  std::string out;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    out.clear();
    encode_chat_request(*request, out);
    benchmark::DoNotOptimize(out);
  }
  report(state, before);
}
BENCHMARK(BM_encode_reused_buffer)->Unit(benchmark::kMicrosecond);

// The ceiling: simdjson's on-demand walk over every value, strings unescaped into the
// parser's buffer, nothing copied out and nothing checked beyond what simdjson checks.
namespace od = simdjson::ondemand;

simdjson::error_code walk(od::value value, std::size_t& sink) {
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  switch (type) {
    case od::json_type::object: {
      od::object object;
      if (auto e = value.get_object().get(object)) return e;
      for (auto field : object) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return e;
        sink += key.size();
        if (auto e = walk(field.value(), sink)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      od::array array;
      if (auto e = value.get_array().get(array)) return e;
      for (auto element : array) {
        od::value v;
        if (auto e = std::move(element).get(v)) return e;
        if (auto e = walk(v, sink)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = value.get_string().get(s)) return e;
      sink += s.size();
      return simdjson::SUCCESS;
    }
    case od::json_type::number: {
      double d;
      if (auto e = value.get_double().get(d)) return e;
      sink += d > 0;
      return simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      bool b;
      if (auto e = value.get_bool().get(b)) return e;
      sink += b;
      return simdjson::SUCCESS;
    }
    case od::json_type::null:
      return value.is_null().error();
  }
  return simdjson::SUCCESS;
}

void BM_plain_simdjson_parse(benchmark::State& state) {
  const simdjson::padded_string json(body());
  od::parser parser;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    std::size_t sink = 0;
    od::document document;
    if (parser.iterate(json).get(document)) state.SkipWithError("iterate failed");
    od::value root;
    if (document.get_value().get(root) || walk(root, sink)) state.SkipWithError("walk failed");
    benchmark::DoNotOptimize(sink);
  }
  report(state, before);
}
BENCHMARK(BM_plain_simdjson_parse)->Unit(benchmark::kMicrosecond);

}  // namespace
