#pragma once
// Follows one chat request from its first byte to its end and records what happened into the
// shard of the worker serving it, once, when the last holder lets go: the handler, the answer's
// watcher (a whole answer) or the event-stream tap (a stream). Everything runs on that worker,
// so the trace itself needs no lock. The flows call it where they learn a fact; none of the
// calls waits or fails.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_error.hpp"
#include "net/http_message.hpp"
#include "server/metrics/request_record.hpp"

namespace tollgard::server::metrics {

class Shard;

class RequestTrace {
 public:
  using Clock = std::chrono::steady_clock;

  // `shard` must outlive the trace (the application state owns both).
  RequestTrace(Shard& shard, Clock::time_point received_at, std::string profile);
  ~RequestTrace();
  RequestTrace(const RequestTrace&) = delete;
  RequestTrace& operator=(const RequestTrace&) = delete;

  void classified(types::Intent intent, float confidence);
  // An attempt at an upstream starts now. The request is counted under the route and model of
  // its last attempt (`model` as /stats counts it); rate-limit readings are kept per model.
  void upstream_sent(Route route, std::string_view model);
  // The head of the attempt's answer arrived at `head_at`.
  void upstream_answered(unsigned status, const net::Headers& headers, Clock::time_point head_at);
  // The attempt failed before its answer was read whole.
  void upstream_failed(const net::HttpError& failure);
  // The answer's last byte was read from the upstream.
  void upstream_done();
  void usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens);
  void fell_back(FallbackKind kind);
  // The gateway refused to send the request on after an attempt (a spend limit on its
  // fallback): the request ends refused, whatever the attempt brought.
  void refused();
  // An event stream whose upstream failed after it had started.
  void stream_cut(const net::HttpError& failure);
  // The answer the client gets; `stream` when it is an event stream.
  void answering(unsigned status, bool stream);
  // The answer reached the client whole: a whole answer's last byte was written, or a
  // stream's end was relayed.
  void delivered();

 private:
  RequestRecord finish();

  Shard& shard_;
  Clock::time_point received_at_;
  RequestRecord record_;
  bool routed_ = false;  // an upstream was tried
  std::optional<Outcome> failure_;
  unsigned upstream_status_ = 0;
  bool streamed_ = false;
  bool delivered_ = false;
  bool refused_ = false;
  std::optional<Clock::time_point> first_sent_;
  std::optional<Clock::time_point> sent_;
  std::optional<Clock::time_point> head_at_;
  std::optional<Clock::time_point> done_at_;
  std::optional<Clock::time_point> delivered_at_;
};

using TracePtr = std::shared_ptr<RequestTrace>;

// A watcher for a whole answer: tells the trace when the answer was written.
std::unique_ptr<net::AnswerWatcher> delivery_watcher(TracePtr trace);

}  // namespace tollgard::server::metrics
