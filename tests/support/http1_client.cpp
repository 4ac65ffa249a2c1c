/*
 * Speaks HTTP/1.1 over one socket and parses the answers itself, so that tests see the framing as
 * it arrived. All reading goes through fill, which appends to both pending_ and received_; the
 * parsers consume pending_ from the front, while received_ keeps everything for the transcript.
 * Bytes read beyond the current line, chunk or body stay in pending_ for the next call, which is
 * what makes several responses on one connection work. A timeout throws, whereas the end of the
 * stream is reported through return values until a response head is cut short.
 */
#include "support/http1_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>

#include "support/loopback_socket.hpp"
#include "support/transcript.hpp"

namespace tollgard::test {

namespace {

// Changes ASCII letters only, independent of the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Http1Connection::Http1Connection(std::uint16_t port, int receive_buffer) : port_(port) {
  fd_ = connect_loopback(port, receive_buffer);
}

Http1Connection::~Http1Connection() {
  if (fd_ >= 0) ::close(fd_);
  transcript::append("HTTP/1.1 bytes received from port " + std::to_string(port_), received_);
}

void Http1Connection::finish_sending() { ::shutdown(fd_, SHUT_WR); }

void Http1Connection::send(std::string_view bytes) {
  if (!send_all(fd_, bytes)) throw std::runtime_error("send failed");
}

bool Http1Connection::fill() {
  pollfd waiting{fd_, POLLIN, 0};
  const int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
  // Covers both a timeout (0) and a poll error (-1).
  if (ready <= 0) throw std::runtime_error("read timed out");
  char buffer[65536];
  const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
  // A receive error such as a connection reset counts as the end of the stream too.
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<std::size_t>(n));
  received_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::string Http1Connection::read_some(std::size_t limit) {
  // Bytes left over from an earlier read are handed out first, without touching the socket, so the
  // result can be shorter than `limit` even when more is on its way.
  if (pending_.empty() && !fill()) return {};
  const auto n = std::min(limit, pending_.size());
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

std::optional<std::string> Http1Connection::take_line() {
  for (;;) {
    // The search restarts at the front of pending_ after each read, so a line end split between
    // two reads is found. If the stream ends first, the partial line stays in pending_.
    if (const auto end = pending_.find("\r\n"); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      return line;
    }
    if (!fill()) return std::nullopt;
  }
}

// Appends to `out` only once all `n` bytes are there. On false, `out` is unchanged and the partial
// data remains in pending_.
bool Http1Connection::take_exact(std::size_t n, std::string& out) {
  while (pending_.size() < n) {
    if (!fill()) return false;
  }
  out.append(pending_, 0, n);
  pending_.erase(0, n);
  return true;
}

Http1Response Http1Connection::read_head() {
  Http1Response response;
  const auto status_line = take_line();
  if (!status_line) throw std::runtime_error("connection closed before a response");
  // "HTTP/1.1 200 OK"
  if (status_line->size() < 12 || status_line->compare(0, 5, "HTTP/") != 0) {
    throw std::runtime_error("bad status line: " + *status_line);
  }
  // "HTTP/1.1 " is nine characters long, so the three status digits sit at offsets 9 to 11; the
  // length check above guarantees that they exist.
  std::from_chars(status_line->data() + 9, status_line->data() + 12, response.status);
  for (;;) {
    const auto line = take_line();
    if (!line) throw std::runtime_error("connection closed inside a response head");
    if (line->empty()) break;
    const auto colon = line->find(':');
    auto value = std::string_view(*line).substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Repeated fields stay separate entries in the order received.
    response.headers.push_back({lower(line->substr(0, colon)), std::string(value)});
  }
  const auto encoding = net::find_header(response.headers, "transfer-encoding");
  response.chunked = encoding && *encoding == "chunked";
  return response;
}

std::optional<std::string> Http1Connection::read_chunk() {
  const auto size_line = take_line();
  if (!size_line) return std::nullopt;
  std::size_t size = 0;
  // Chunk sizes are hexadecimal: "1a" means 26 bytes. Parsing stops at the first other character,
  // so an extension after ";" is ignored.
  std::from_chars(size_line->data(), size_line->data() + size_line->size(), size, 16);
  std::string chunk;
  if (size == 0) {
    take_line();  // the blank line after the terminating chunk
    return std::nullopt;
  }
  if (!take_exact(size, chunk)) return std::nullopt;
  std::string crlf;
  // The line end after the data is not counted in the chunk size and has to be consumed, or the
  // next size line would be read as empty.
  if (!take_exact(2, crlf) || crlf != "\r\n") throw std::runtime_error("bad chunk framing");
  return chunk;
}

Http1Response Http1Connection::read_response(bool head_request) {
  Http1Response response = read_head();
  // These answers have no body whatever their headers say. After an interim answer such as 100
  // Continue, the caller reads again to get the final one.
  if (head_request || response.status < 200 || response.status == 204 || response.status == 304) {
    response.complete = true;
    return response;
  }
  if (response.chunked) {
    for (;;) {
      const auto size_line = take_line();
      if (!size_line) return response;  // cut: no terminating chunk
      std::size_t size = 0;
      std::from_chars(size_line->data(), size_line->data() + size_line->size(), size, 16);
      if (size == 0) {
        response.complete = take_line().has_value();
        // The raw bytes in the transcript have chunk sizes between the pieces; text that spans two
        // chunks appears unbroken only in this joined body.
        transcript::append("HTTP/1.1 chunked body", response.body);
        return response;
      }
      std::string chunk;
      std::string crlf;
      // A chunk cut by a close is dropped whole: `body` and `chunks` hold only chunks that arrived
      // in full, and `complete` stays false.
      if (!take_exact(size, chunk) || !take_exact(2, crlf)) return response;
      response.body += chunk;
      response.chunks.push_back(std::move(chunk));
    }
  }
  if (const auto length = net::find_header(response.headers, "content-length")) {
    std::size_t n = 0;
    std::from_chars(length->data(), length->data() + length->size(), n);
    // If the connection closes early, `complete` is false and the body stays empty, because
    // take_exact adds nothing until it has all `n` bytes.
    response.complete = take_exact(n, response.body);
    return response;
  }
  // Without chunking or a length, the body runs to the end of the stream. A cut cannot be told
  // from a normal end here, so `complete` is set either way.
  while (fill()) {
  }
  response.body = std::move(pending_);
  pending_.clear();
  response.complete = true;
  return response;
}

bool Http1Connection::closed_by_server() {
  try {
    // Data that still arrives is collected in pending_ and does not count as a close. An open,
    // silent connection costs the full `timeout` before the answer is false, so a test may want to
    // shorten it first.
    while (fill()) {
    }
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

std::string http1_request(std::string_view method, std::string_view path,
                          const net::Headers& headers, std::string_view body,
                          std::string_view host) {
  std::string bytes;
  bytes.append(method).append(" ").append(path).append(" HTTP/1.1\r\nhost: ");
  bytes.append(host).append("\r\n");
  for (const auto& h : headers) bytes.append(h.name).append(": ").append(h.value).append("\r\n");
  // Written in addition to the caller's headers, so a content-length passed in `headers` would
  // appear twice.
  bytes.append("content-length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  bytes.append(body);
  return bytes;
}

Http1Response http1_exchange(std::uint16_t port, std::string_view request, bool head_request) {
  Http1Connection connection(port);
  connection.send(request);
  // The connection closes on return, and its destructor then writes the received bytes to the
  // transcript.
  return connection.read_response(head_request);
}

}  // namespace tollgard::test
