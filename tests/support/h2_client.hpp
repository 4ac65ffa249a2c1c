#pragma once
// A blocking HTTP/2 client with prior knowledge, on nghttp2, for tests that need to see
// streams: data frames as they arrive, resets, flow control (a client that stops reading).
// Every answer received goes to the test's transcript (support/transcript.hpp) when the
// client is destroyed.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "net/http_message.hpp"

struct nghttp2_session;

namespace tollgard::test {

struct H2Response {
  unsigned status = 0;
  net::Headers headers;
  std::string body;
  std::vector<std::string> data;  // body pieces in arrival order
  bool closed = false;
  std::uint32_t error_code = 0;  // of the stream's close: 0 when it ended normally
};

class H2Client {
 public:
  // Connects to 127.0.0.1:port and sends the preface and settings.
  explicit H2Client(std::uint16_t port);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Queues a request and sends it; returns the stream id.
  std::int32_t submit(const std::string& method, const std::string& path,
                      const net::Headers& headers = {}, std::string body = {},
                      const std::string& authority = "127.0.0.1");
  // Cancels a stream (RST_STREAM with CANCEL), as a client does that no longer wants the answer.
  void reset(std::int32_t stream_id);
  // Closes the sending side of the connection (a TCP half-close); answers can still arrive.
  void finish_sending();
  // Reads and processes one batch of frames; false when the server closed the connection.
  bool pump();
  // Pumps until the stream closes (or the connection does) and returns its response.
  const H2Response& wait(std::int32_t stream_id);
  const H2Response& response(std::int32_t stream_id) { return responses_[stream_id]; }
  // Bytes of the stream's request body handed to the connection so far.
  std::size_t body_bytes_sent(std::int32_t stream_id) { return sent_[stream_id]; }
  bool connection_closed() const { return closed_; }
  // The server sent GOAWAY: it opens no further streams on this connection.
  bool goaway_received() const { return goaway_received_; }

  std::chrono::milliseconds timeout{std::chrono::seconds(20)};

 private:
  void flush();

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  bool closed_ = false;
  bool sending_finished_ = false;
  bool goaway_received_ = false;
  std::map<std::int32_t, std::string> bodies_;  // request bodies being sent
  std::map<std::int32_t, std::size_t> sent_;
  std::map<std::int32_t, H2Response> responses_;
};

}  // namespace tollgard::test
