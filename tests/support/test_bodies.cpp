/*
 * Provides two body streams for server tests, one fed by the test through a channel and one that
 * generates its own bytes, plus a polling wait. Both streams share state with the test through
 * shared pointers, so the test can still see that a stream was destroyed after it is gone.
 */
#include "support/test_bodies.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

namespace tollgard::test {

namespace asio = boost::asio;

// Stays outside the unnamed namespace because BodyFeed befriends tollgard::test::FedBody, which
// needs the private Channel type.
class FedBody : public net::BodyStream {
 public:
  FedBody(std::shared_ptr<BodyFeed::Channel> channel, std::shared_ptr<WaitableCount> drops)
      : channel_(std::move(channel)), drops_(std::move(drops)) {}
  ~FedBody() override { drops_->add(); }

  net::awaitable<Chunk> next() override {
    auto [ec, chunk] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Chunk{Status::failed, {}};
    co_return chunk;
  }

 private:
  std::shared_ptr<BodyFeed::Channel> channel_;
  std::shared_ptr<WaitableCount> drops_;
};

BodyFeed::BodyFeed(asio::any_io_executor executor)
    : channel_(std::make_shared<Channel>(executor, 64)),
      drops_(std::make_shared<WaitableCount>()) {}

void BodyFeed::push(std::string bytes) {
  channel_->try_send(boost::system::error_code(),
                     net::BodyStream::Chunk{net::BodyStream::Status::chunk, std::move(bytes)});
}

void BodyFeed::end() {
  channel_->try_send(boost::system::error_code(),
                     net::BodyStream::Chunk{net::BodyStream::Status::end, {}});
}

void BodyFeed::fail() {
  channel_->try_send(boost::system::error_code(),
                     net::BodyStream::Chunk{net::BodyStream::Status::failed, {}});
}

void BodyFeed::close() {
  // The cancel wakes a receive that is already waiting, and the close makes later ones fail once
  // the channel is drained; next() turns either error into Status::failed.
  channel_->cancel();
  channel_->close();
}

std::unique_ptr<net::BodyStream> BodyFeed::body() {
  return std::make_unique<FedBody>(channel_, drops_);
}

namespace {

class CountedBody : public net::BodyStream {
 public:
  CountedBody(std::shared_ptr<PullCounter> counter, std::size_t chunk_size, std::size_t chunk_count)
      : counter_(std::move(counter)), chunk_size_(chunk_size), remaining_(chunk_count) {}
  ~CountedBody() override {
    // Set before the count is raised, so a test woken by wait_dropped() finds dropped already
    // true.
    counter_->dropped.store(true);
    counter_->drops.add();
  }

  // With chunk_size 3 and chunk_count 2 the calls give "aaa", "bbb" and then end, leaving pulled
  // at 6.
  net::awaitable<Chunk> next() override {
    if (remaining_ == 0) co_return Chunk{Status::end, {}};
    const char fill = static_cast<char>('a' + (index_++ % 26));
    --remaining_;
    counter_->pulled.fetch_add(chunk_size_);
    co_return Chunk{Status::chunk, std::string(chunk_size_, fill)};
  }

 private:
  std::shared_ptr<PullCounter> counter_;
  std::size_t chunk_size_;
  std::size_t remaining_;
  std::size_t index_ = 0;
};

}  // namespace

std::unique_ptr<net::BodyStream> counted_body(std::shared_ptr<PullCounter> counter,
                                              std::size_t chunk_size, std::size_t chunk_count) {
  return std::make_unique<CountedBody>(std::move(counter), chunk_size, chunk_count);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The condition is tested again after each sleep, before the clock, so one that came true
    // during the last sleep still counts.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tollgard::test
