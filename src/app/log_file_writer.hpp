#pragma once
// Feeds a file sink from one background thread through a bounded queue, so that no thread
// that logs ever waits for the disk. When the queue is full the new record is dropped (and
// counted; the writer notes the loss in the file once it catches up) instead of blocking.
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/sink.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tollgard::app {

class LogFileWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 8192;

  explicit LogFileWriter(std::unique_ptr<spdlog::sinks::sink> sink,
                         std::size_t capacity = kDefaultCapacity);
  // Writes everything still queued, flushes the file and joins the writer thread.
  ~LogFileWriter();

  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // Queues a copy of the record. False when the queue was full and the record was dropped.
  bool push(const spdlog::details::log_msg& msg);

  // Returns once every record queued before the call is written and the file flushed, or
  // when `limit` has passed (false then), so a stuck disk cannot hold the caller forever.
  bool flush(std::chrono::milliseconds limit);

 private:
  void run();

  std::unique_ptr<spdlog::sinks::sink> sink_;  // touched by the writer thread only
  const std::size_t capacity_;

  std::mutex mutex_;
  std::condition_variable work_;     // the writer waits for records or stop
  std::condition_variable written_;  // flush() waits for written_count_
  std::vector<spdlog::details::log_msg_buffer> queue_;
  std::uint64_t queued_count_ = 0;   // records accepted so far
  std::uint64_t written_count_ = 0;  // records written and flushed so far
  std::uint64_t dropped_ = 0;        // dropped since the writer last noted it
  bool stop_ = false;

  std::thread thread_;  // started once every member above is ready
};

}  // namespace tollgard::app
