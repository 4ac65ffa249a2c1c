#pragma once
// A blocking HTTP/1.1 client over a plain socket, for tests that need to see the wire:
// keep-alive reuse, chunk boundaries, 100 Continue, cut streams. Every byte a connection
// received goes to the test's transcript (support/transcript.hpp) when it closes, and the
// joined body of every chunked response as it is read.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_message.hpp"

namespace tollgard::test {

struct Http1Response {
  unsigned status = 0;
  net::Headers headers;  // names lower-cased
  std::string body;
  std::vector<std::string> chunks;  // the chunks of a chunked body, as framed
  bool chunked = false;
  bool complete = false;  // the body ended as its framing says (not cut by a close)
};

class Http1Connection {
 public:
  // Connects to 127.0.0.1:port. A receive buffer size other than 0 is set before connecting.
  explicit Http1Connection(std::uint16_t port, int receive_buffer = 0);
  ~Http1Connection();
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  void send(std::string_view bytes);
  // Closes the sending side (a TCP half-close); the answer can still be read.
  void finish_sending();
  // Reads one response. Reads fail the test after `timeout`.
  Http1Response read_response(bool head_request = false);
  // Reads the response head only; the body is left for read_chunk / read_some.
  Http1Response read_head();
  // Reads the next chunk of a chunked body; absent at the terminating chunk or a close.
  std::optional<std::string> read_chunk();
  // Whether the server closed the connection (reads until end of stream or timeout).
  bool closed_by_server();
  // One read of up to `limit` bytes; empty at end of stream.
  std::string read_some(std::size_t limit = 65536);

  std::chrono::milliseconds timeout{std::chrono::seconds(20)};

 private:
  bool fill();  // one read into pending_; false at end of stream
  std::optional<std::string> take_line();
  bool take_exact(std::size_t n, std::string& out);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string pending_;
  std::string received_;  // every byte read, for the transcript
};

// The bytes of one request: the request line, "host" (`host`), the given headers, a
// content-length (also for an empty body) and the body.
std::string http1_request(std::string_view method, std::string_view path,
                          const net::Headers& headers, std::string_view body,
                          std::string_view host = "127.0.0.1");

// One request and its response on a fresh connection.
Http1Response http1_exchange(std::uint16_t port, std::string_view request,
                             bool head_request = false);

}  // namespace tollgard::test
