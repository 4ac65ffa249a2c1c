#pragma once
// Response body streams for server tests.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/http_message.hpp"
#include "support/waitable_count.hpp"

namespace tollgard::test {

// Chunks handed in by the test thread, one at a time, so a test can check that each chunk
// reached the client before it sends the next.
class BodyFeed {
 public:
  explicit BodyFeed(boost::asio::any_io_executor executor);

  void push(std::string bytes);
  void end();
  void fail();
  // Ends a body that is still waiting for its next chunk (as failed), so that no server
  // task stays suspended on the feed when a test ends.
  void close();
  // A body stream reading from this feed; its destruction is recorded in dropped().
  std::unique_ptr<net::BodyStream> body();
  bool dropped() const { return drops_->value() > 0; }
  // Waits until the server drops the body; whether it did within `limit`.
  bool wait_dropped(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return drops_->wait_until([](std::size_t n) { return n > 0; }, limit);
  }

 private:
  friend class FedBody;
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                     net::BodyStream::Chunk)>;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<WaitableCount> drops_;
};

// An endless-looking body of `chunk_count` chunks of `chunk_size` bytes ('a' + index % 26),
// counting how many bytes the server pulled and whether it dropped the stream.
struct PullCounter {
  std::atomic<std::uint64_t> pulled{0};
  std::atomic<bool> dropped{false};
  WaitableCount drops;  // raised together with `dropped`, for waiting on it

  // Waits until the server drops the body; whether it did within `limit`.
  bool wait_dropped(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return drops.wait_until([](std::size_t n) { return n > 0; }, limit);
  }
};
std::unique_ptr<net::BodyStream> counted_body(std::shared_ptr<PullCounter> counter,
                                              std::size_t chunk_size, std::size_t chunk_count);

// Polls `done` until it holds or `limit` passes; returns whether it held. For conditions the
// support code cannot signal (the server's own counters); prefer a wait on the event.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tollgard::test
