/*
 * Plays the server side of HTTP/1.1 conversations over blocking sockets, with one thread per
 * connection. The acceptor thread stores each new descriptor and starts a thread that runs the
 * handler, which usually alternates read_request and write. Bytes received beyond one request stay
 * in pending_ and begin the next one. A handler that returns does not close its descriptor:
 * descriptors and threads are kept until the destructor shuts down, joins and closes, in that
 * order.
 */
#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "support/loopback_socket.hpp"
#include "util/ascii_case.hpp"

namespace tollgard::test {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Compares names exactly, which works because read_request lower-cases them. With duplicates the
// first value wins, returned as a copy.
std::optional<std::string> ReceivedRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

// Adds whatever a single recv delivers, so callers loop until they have enough. An orderly close
// and a failure both give false.
bool LoopbackConnection::fill() {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      pending_.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

std::optional<ReceivedRequest> LoopbackConnection::read_request() {
  std::size_t head_end;
  // The search covers all of pending_ after each fill, so a blank line split across two reads is
  // still found.
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  ReceivedRequest request;
  std::string_view head(pending_.data(), head_end);
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  // For "GET /v1/models HTTP/1.1" the spaces are at 3 and 14, so the target is the 10 characters
  // from position 4.
  const auto first = request_line.find(' ');
  const auto second = request_line.find(' ', first + 1);
  request.method = std::string(request_line.substr(0, first));
  request.target = std::string(request_line.substr(first + 1, second - first - 1));
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      request.headers.emplace_back(to_lower_ascii(trim(line.substr(0, colon))),
                                   std::string(trim(line.substr(colon + 1))));
    }
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
  }
  // Must follow the parsing above, whose views point into pending_. The 4 is the blank line, so
  // pending_ now starts at the body.
  pending_.erase(0, head_end + 4);

  if (auto length = request.header("content-length")) {
    const std::size_t size = std::strtoull(length->c_str(), nullptr, 10);
    while (pending_.size() < size) {
      if (!fill()) return std::nullopt;
    }
    request.body = pending_.substr(0, size);
    pending_.erase(0, size);
  } else if (auto encoding = request.header("transfer-encoding");
             encoding && equals_ignoring_case(*encoding, "chunked")) {
    for (;;) {
      std::size_t size_end;
      while ((size_end = pending_.find("\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      // Parsing stops at the first character that is not a hex digit: "1a\r\n" gives 26, and an
      // extension after ';' is ignored.
      const std::size_t size = std::strtoull(pending_.c_str(), nullptr, 16);
      // Waits for size line, data and both line ends: "5\r\nhello\r\n" needs 1 + 2 + 5 + 2 = 10
      // bytes.
      while (pending_.size() < size_end + 2 + size + 2) {
        if (!fill()) return std::nullopt;
      }
      request.body += pending_.substr(size_end + 2, size);
      pending_.erase(0, size_end + 2 + size + 2);
      if (size == 0) break;
    }
  }
  return request;
}

bool LoopbackConnection::write(std::string_view bytes) { return send_all(fd_, bytes); }

// Shuts only the sending direction, so the handler can still read, for instance with wait_closed.
void LoopbackConnection::finish() { ::shutdown(fd_, SHUT_WR); }

bool LoopbackConnection::wait_closed() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("listening on 127.0.0.1:0 failed");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because accept_loop uses the listener and the members set up before it.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  // Ends the blocked accept(); then ends the blocked reads of the handlers.
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  // With the acceptor joined nothing appends to threads_ any more, so no lock is needed.
  // Descriptors are closed only after these joins; otherwise a number could be reused while a
  // handler still reads from it.
  for (auto& thread : threads_) thread.join();
  for (int fd : connections_) ::close(fd);
  ::close(listener_);
}

void LoopbackServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up while queued says nothing about the listener,
      // so accepting goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    ++accepted_;
    std::lock_guard lock(mutex_);
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] {
      LoopbackConnection connection(fd);
      handler_(connection);
    });
  }
}

std::string LoopbackServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// The reason phrase is the fixed word "Status". The blank line is added here, so extra_headers
// must not contain one.
std::string http_response(unsigned status, std::string_view body, std::string_view extra_headers) {
  std::string response = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  response += extra_headers;
  response += "\r\n";
  response += body;
  return response;
}

LoopbackServer::Handler serve_each(std::function<std::string(const ReceivedRequest&)> respond) {
  return [respond = std::move(respond)](LoopbackConnection& connection) {
    while (auto request = connection.read_request()) {
      if (!connection.write(respond(*request))) return;
    }
  };
}

}  // namespace tollgard::test
