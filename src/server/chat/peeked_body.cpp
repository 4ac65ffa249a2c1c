/*
 * Reads the start of a response body for inspection without losing it for the later reader.
 * peek_body returns the bytes read so far together with a body that replays the same chunks and
 * then continues with the rest. Both ways of reading that body advance one position, so read_all
 * after some next_chunk calls gives only what is left.
 */
#include "server/chat/peeked_body.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "net/body_source.hpp"

namespace tollgard::server::chat {

namespace {

// The chunks read ahead, then whatever the rest of the body gives.
class ReplayedBody final : public net::BodySource {
 public:
  ReplayedBody(std::vector<std::string> chunks, net::ResponseBody rest)
      : chunks_(std::move(chunks)), rest_(std::move(rest)) {}

  net::awaitable<Result<std::optional<std::string>, net::HttpError>> next_chunk() override {
    if (next_ < chunks_.size()) {
      return net::ready_awaitable<Result<std::optional<std::string>, net::HttpError>>(
          std::optional<std::string>(std::move(chunks_[next_++])));
    }
    return rest_.next();
  }

  net::awaitable<Result<std::string, net::HttpError>> read_all() override {
    std::string head;
    for (; next_ < chunks_.size(); ++next_) head += chunks_[next_];
    return read_all_after(std::move(head));
  }

  bool ready() override { return next_ < chunks_.size() || rest_.ready(); }

 private:
  net::awaitable<Result<std::string, net::HttpError>> read_all_after(std::string head) {
    auto rest = co_await rest_.read_all();
    // When the rest fails, the replayed head is dropped and only the error is returned.
    if (!rest) co_return unexpected(std::move(rest).error());
    co_return head + *rest;
  }

  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  net::ResponseBody rest_;
};

}  // namespace

net::awaitable<PeekedBody> peek_body(net::ResponseBody body, std::size_t limit) {
  std::vector<std::string> chunks;
  std::string bytes;
  // The limit is tested between chunks, so the result can exceed it: limit 10 with chunks of 6
  // bytes reads 12. A limit of 0 reads nothing.
  while (bytes.size() < limit) {
    auto chunk = co_await body.next();
    if (!chunk || !*chunk) break;  // a failure or the end: the rest of the body repeats it
    // Copied before the next line moves the chunk away.
    bytes += **chunk;
    chunks.push_back(std::move(**chunk));
  }
  co_return PeekedBody{std::move(bytes), net::ResponseBody(std::make_unique<ReplayedBody>(
                                             std::move(chunks), std::move(body)))};
}

}  // namespace tollgard::server::chat
