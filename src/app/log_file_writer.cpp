/*
 * Moves log records from the logging threads to a sink. push() copies a record into the queue
 * under the mutex; run(), on its own thread, swaps the whole queue out and writes it with the
 * mutex released. Two running counts let flush() wait for a position in the stream instead of an
 * empty queue.
 */
#include "app/log_file_writer.hpp"

#include <fmt/format.h>

#include <string>

#include "util/log.hpp"

namespace tollgard::app {

LogFileWriter::LogFileWriter(std::unique_ptr<spdlog::sinks::sink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity) {
  queue_.reserve(capacity_);
  thread_ = std::thread([this] { run(); });
}

LogFileWriter::~LogFileWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_one();
  thread_.join();
}

bool LogFileWriter::push(const spdlog::details::log_msg& msg) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.emplace_back(msg);
    ++queued_count_;
  }
  work_.notify_one();
  return true;
}

bool LogFileWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Records pushed later do not move the target, so steady logging cannot prolong the wait.
  const std::uint64_t target = queued_count_;
  return written_.wait_for(lock, limit, [&] { return written_count_ >= target; });
}

void LogFileWriter::run() {
  std::vector<spdlog::details::log_msg_buffer> batch;
  batch.reserve(capacity_);
  while (true) {
    std::uint64_t dropped = 0;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      batch.swap(queue_);
      // Drops happen only while the queue is full, so a later batch picks up their count.
      dropped = std::exchange(dropped_, 0);
    }
    for (const auto& msg : batch) sink_->log(msg);
    if (dropped != 0) {
      const std::string note =
          fmt::format("{} log lines were dropped: the log file writer could not keep up", dropped);
      sink_->log(spdlog::details::log_msg(spdlog::source_loc{}, log::kMainTarget,
                                          spdlog::level::warn, note));
    }
    // Must precede raising written_count_, because flush() reports success from that count alone.
    sink_->flush();
    {
      std::lock_guard lock(mutex_);
      written_count_ += batch.size();
    }
    written_.notify_all();
    batch.clear();
  }
}

}  // namespace tollgard::app
