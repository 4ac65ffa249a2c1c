#pragma once
// A loopback upstream whose answers never end: each request gets a 200 head and then body
// bytes written as fast as the peer takes them, until the peer lets go of the connection.
// It tells how many body bytes it managed to write, which bounds what a client held.
#include <cstdint>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "support/loopback_server.hpp"

namespace tollgard::test {

enum class Endless {
  chunked,              // chunks without a last one
  huge_content_length,  // a declared length of 1 TB
  close_delimited,      // neither length nor chunks: the body ends with the connection
};

inline const char* to_string(Endless shape) {
  switch (shape) {
    case Endless::chunked:
      return "endless chunked body";
    case Endless::huge_content_length:
      return "Content-Length of 1 TB";
    case Endless::close_delimited:
      return "close-delimited body that never ends";
  }
  return "";
}

inline std::string chunk_of(std::string_view data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

class EndlessUpstream {
 public:
  explicit EndlessUpstream(Endless shape)
      : server_([this, shape](LoopbackConnection& connection) { serve(connection, shape); }) {}

  std::string base_url() const { return server_.url(""); }
  std::string url(std::string_view path) const { return server_.url(path); }
  // The body bytes written on the first connection before the client let go of it, once it
  // has; nullopt when it still holds it after `wait`.
  std::optional<std::uint64_t> written(std::chrono::seconds wait) {
    if (result_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  void serve(LoopbackConnection& connection, Endless shape) {
    if (!connection.read_request()) return;
    std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n";
    switch (shape) {
      case Endless::chunked:
        head += "transfer-encoding: chunked\r\n\r\n";
        break;
      case Endless::huge_content_length:
        head += "content-length: 1000000000000\r\n\r\n";
        break;
      case Endless::close_delimited:
        head += "connection: close\r\n\r\n";
        break;
    }
    const std::string piece(16 * 1024, 'x');
    const std::string framed = shape == Endless::chunked ? chunk_of(piece) : piece;
    std::uint64_t written = 0;
    if (connection.write(head)) {
      while (connection.write(framed)) written += piece.size();
    }
    std::lock_guard lock(mutex_);
    if (!reported_) written_.set_value(written);
    reported_ = true;
  }

  std::mutex mutex_;
  bool reported_ = false;
  std::promise<std::uint64_t> written_;
  std::future<std::uint64_t> result_ = written_.get_future();
  LoopbackServer server_;  // last: its threads use the members above
};

}  // namespace tollgard::test
