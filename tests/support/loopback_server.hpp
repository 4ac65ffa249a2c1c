#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1:0 for tests. Each accepted connection runs the
// test's handler on its own thread with blocking reads and writes, so a handler reads like the
// conversation it plays. Destroying the server stops it: the listener and every open connection
// are shut down (which ends blocked reads) and all threads are joined.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tollgard::test {

struct ReceivedRequest {
  std::string method;
  std::string target;  // as on the request line: a path, or an absolute URL through a proxy
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;

  std::optional<std::string> header(std::string_view lower_name) const;
};

class LoopbackConnection {
 public:
  explicit LoopbackConnection(int fd) : fd_(fd) {}

  // The next request (head, then a Content-Length or chunked body); nullopt once the peer
  // closed or the connection failed.
  std::optional<ReceivedRequest> read_request();
  // False when the peer is gone.
  bool write(std::string_view bytes);
  // Ends the server's side of the stream: the peer reads end-of-file.
  void finish();
  // Blocks until the peer closes the connection, discarding what it sends; true on an orderly
  // close, false when the connection failed or was shut down by the server's stop.
  bool wait_closed();

 private:
  bool fill();

  int fd_;
  std::string pending_;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(LoopbackConnection&)>;

  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the path.
  std::string url(std::string_view path) const;
  std::size_t accepted() const { return accepted_.load(); }

 private:
  void accept_loop();

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A complete response with a Content-Length body; extra_headers are whole lines with "\r\n".
std::string http_response(unsigned status, std::string_view body,
                          std::string_view extra_headers = "");

// Serves every request of a connection with the response the function makes, until the peer
// closes (keep-alive).
LoopbackServer::Handler serve_each(std::function<std::string(const ReceivedRequest&)> respond);

}  // namespace tollgard::test
