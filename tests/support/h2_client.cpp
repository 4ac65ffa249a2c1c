/*
 * Drives one HTTP/2 connection: nghttp2 translates between frames and bytes, and this code moves
 * the bytes over a socket. The callbacks set up in the constructor fill responses_, keyed by
 * stream id, and tests read their results from there. Nothing runs in the background: bytes are
 * received only inside pump, so a test that stops pumping is a client that stops reading. Outgoing
 * frames wait in the session until flush writes them, which is why each step that queues frames
 * ends with a flush.
 */
#include "support/h2_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/loopback_socket.hpp"
#include "support/transcript.hpp"

namespace tollgard::test {

namespace {

// The result points into the given strings, so they must live until the nghttp2 call that takes it
// returns. With NGHTTP2_NV_FLAG_NONE the library makes its own copies during that call. The casts
// are there because the C struct has non-const pointers.
nghttp2_nv field(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

H2Client::H2Client(std::uint16_t port) {
  fd_ = connect_loopback(port);
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  // nghttp2 takes plain function pointers, so the lambdas capture nothing and get the client back
  // from the `user` pointer, which is the `this` handed to nghttp2_session_client_new below.
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                    std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                    std::uint8_t, void* user) {
        auto& response = static_cast<H2Client*>(user)->responses_[frame->hd.stream_id];
        const std::string key(reinterpret_cast<const char*>(name), name_length);
        std::string text(reinterpret_cast<const char*>(value), value_length);
        // The status arrives as a pseudo-header and is kept out of `headers`. If an interim 1xx
        // answer comes first, the final status overwrites it; trailers are appended to the same
        // header list.
        if (key == ":status") {
          response.status = static_cast<unsigned>(std::stoul(text));
        } else {
          response.headers.push_back({key, std::move(text)});
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                    const std::uint8_t* data, std::size_t length, void* user) {
        auto& response = static_cast<H2Client*>(user)->responses_[stream_id];
        // One piece is at most one DATA frame, but a frame that arrives over several reads can
        // give several pieces, so their boundaries are not exactly the frame boundaries.
        response.data.emplace_back(reinterpret_cast<const char*>(data), length);
        response.body.append(reinterpret_cast<const char*>(data), length);
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks,
      [](nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
        auto& response = static_cast<H2Client*>(user)->responses_[stream_id];
        response.closed = true;
        response.error_code = error_code;
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<H2Client*>(user)->goaway_received_ = true;
        return 0;
      });
  nghttp2_session_client_new(&session_, callbacks, this);
  // The session has copied the callbacks, so the object that carried them can be freed at once.
  nghttp2_session_callbacks_del(callbacks);
  // An empty SETTINGS frame changes no setting, yet it has to be sent, since it completes the
  // client's connection preface.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  flush();
}

H2Client::~H2Client() {
  // Streams come out in order of their id because the map is sorted. A submitted stream that got
  // no answer is written too, with status 0.
  for (const auto& [stream_id, response] : responses_) {
    std::string text = std::to_string(response.status) + "\n";
    for (const auto& header : response.headers) text += header.name + ": " + header.value + "\n";
    text += "\n" + response.body;
    transcript::append("HTTP/2 answer on stream " + std::to_string(stream_id), text);
  }
  nghttp2_session_del(session_);
  if (fd_ >= 0) ::close(fd_);
}

std::int32_t H2Client::submit(const std::string& method, const std::string& path,
                              const net::Headers& headers, std::string body,
                              const std::string& authority) {
  const std::string scheme = "http";
  std::vector<nghttp2_nv> fields = {field(":method", method), field(":path", path),
                                    field(":scheme", scheme), field(":authority", authority)};
  // HTTP/2 requires the pseudo-headers to come before the regular fields, so the caller's headers
  // follow the four above.
  for (const auto& header : headers) fields.push_back(field(header.name, header.value));

  nghttp2_data_provider provider{};
  // The session calls this during flush when the stream may send, asking for at most `length`
  // bytes. sent_ holds the position between calls: a body of 40000 bytes asked for in steps of
  // 16384 goes out as 16384, 16384 and 7232, and the last call sets EOF to end the stream. Once
  // flow control blocks the stream the calls stop, and sent_ shows how far it got.
  provider.read_callback = [](nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer,
                              std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                              void* user) -> ssize_t {
    auto& self = *static_cast<H2Client*>(user);
    const auto& bytes = self.bodies_[stream_id];
    auto& sent = self.sent_[stream_id];
    const std::size_t n = std::min(length, bytes.size() - sent);
    std::memcpy(buffer, bytes.data() + sent, n);
    sent += n;
    if (sent == bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  };
  const bool with_body = !body.empty();
  // With no provider, the HEADERS frame itself ends the request.
  const auto id = nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(),
                                         with_body ? &provider : nullptr, nullptr);
  if (id < 0) throw std::runtime_error("submit failed");
  // The stream id is known only now. This is still in time, because the body is not read before
  // the flush below.
  if (with_body) bodies_[id] = std::move(body);
  responses_[id];
  flush();
  return id;
}

void H2Client::reset(std::int32_t stream_id) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
  flush();
}

void H2Client::finish_sending() {
  ::shutdown(fd_, SHUT_WR);
  sending_finished_ = true;
}

void H2Client::flush() {
  for (;;) {
    const std::uint8_t* data = nullptr;
    // Returns the next piece of output, 0 when nothing is left to send, or a negative error. The
    // bytes belong to the session and are valid only until the next call, so they are written out
    // first.
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) return;
    if (sending_finished_) continue;  // frames such as acknowledgements are dropped
    if (!send_all(fd_, {reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)})) {
      closed_ = true;
      return;
    }
  }
}

bool H2Client::pump() {
  if (closed_) return false;
  pollfd waiting{fd_, POLLIN, 0};
  // A timeout (0) and a poll error (-1) both throw. The time limit applies to each call, so a wait
  // that pumps many times can last longer than `timeout`.
  if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) {
    throw std::runtime_error("HTTP/2 read timed out");
  }
  std::uint8_t buffer[65536];
  const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  // The callbacks run inside this call. An error from the session is treated like a closed
  // connection, as no more frames can be processed.
  if (nghttp2_session_mem_recv(session_, buffer, static_cast<std::size_t>(n)) < 0) {
    closed_ = true;
    return false;
  }
  // Reading can queue acknowledgements and window updates; if they were not sent, the server could
  // run out of window and stall.
  flush();
  return true;
}

const H2Response& H2Client::wait(std::int32_t stream_id) {
  // Also ends when the connection is lost, so `closed` in the result tells a finished stream from
  // a cut one.
  while (!responses_[stream_id].closed && pump()) {
  }
  return responses_[stream_id];
}

}  // namespace tollgard::test
