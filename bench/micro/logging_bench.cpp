// Costs the logging adds to every thread that logs: the filter decision (paid by every
// trace/debug call site, shown or not), the line format, and handing a record to the log
// file's writer queue. Also the error answer built for a failed request.
#include <benchmark/benchmark.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <string>

#include "app/log_file_writer.hpp"
#include "app/log_filter.hpp"
#include "app/log_line.hpp"
#include "error/error.hpp"
#include "net/http_message.hpp"

namespace {

using namespace tollgard;

const std::string kMessage =
    "Chat completion request: model=gpt-4o-mini, messages=12, stream=true, bypass=false";

void BM_FilterRejectsDisabledLevel(benchmark::State& state) {
  const auto filter = app::LogFilter::parse_or_info("info");
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.enabled(log::kServerTarget, log::Level::debug));
  }
}
BENCHMARK(BM_FilterRejectsDisabledLevel);

void BM_FilterMatchesDirectives(benchmark::State& state) {
  const auto filter =
      app::LogFilter::parse_or_info("warn,tollgard::config=info,tollgard::server=debug,tollgard=info");
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.enabled("tollgard::server::chat", log::Level::info));
  }
}
BENCHMARK(BM_FilterMatchesDirectives);

void BM_FormatConsoleLine(benchmark::State& state) {
  const app::LogLine line{std::chrono::system_clock::now(), log::Level::info, 4711, log::kServerTarget,
                          kMessage};
  const app::LineStyle style{.thread_id = true, .ansi = state.range(0) != 0};
  std::size_t bytes = 0;
  for (auto _ : state) {
    app::LineBuffer out;
    app::format_log_line(line, style, out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FormatConsoleLine)->Arg(0)->Arg(1);

// Formats like the real file sink but writes nowhere: what remains is the queue.
class DiscardingSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    benchmark::DoNotOptimize(msg.payload.data());
  }
  void flush_() override {}
};

void BM_QueueRecordForLogFile(benchmark::State& state) {
  app::LogFileWriter writer(std::make_unique<DiscardingSink>());
  const spdlog::details::log_msg msg(spdlog::source_loc{}, log::kServerTarget, spdlog::level::info, kMessage);
  int64_t dropped = 0;
  for (auto _ : state) {
    if (!writer.push(msg)) ++dropped;
  }
  state.counters["dropped"] = static_cast<double>(dropped);
  writer.flush(std::chrono::seconds(60));
}
BENCHMARK(BM_QueueRecordForLogFile);

void BM_ErrorAnswer(benchmark::State& state) {
  for (auto _ : state) {
    net::Response response =
        error::to_response(error::Error::upstream("error sending request for url (http://127.0.0.1:8081/v1)"));
    benchmark::DoNotOptimize(response.body);
  }
}
BENCHMARK(BM_ErrorAnswer);

}  // namespace
