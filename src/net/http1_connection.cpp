#include "net/http1_connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <optional>
#include <span>
#include <tuple>
#include <variant>
#include <vector>

#include "net/call_handler.hpp"
#include "net/http1_request_head.hpp"
#include "net/no_throw.hpp"
#include "net/reason_phrase.hpp"
#include "net/request_framing.hpp"
#include "net/request_target.hpp"
#include "net/response_framing.hpp"
#include "net/timed_socket.hpp"
#include "net/transfer_at_once.hpp"
#include "util/ascii_case.hpp"

namespace tollgard::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The connection's steps are coroutines awaited at once by serve_http1 or serve_request, whose
// frames own the socket, the buffer, the options and the request they refer to; those outlive
// every step, so the steps take them by reference.
// NOLINTBEGIN(*-reference-coroutine-*)
namespace {

// A client whose over-long body is refused may still be sending it; this much of it is
// read and discarded before the connection closes, so that the client sees the answer
// instead of a reset.
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr std::chrono::seconds kLingerTime{2};
// While a request arrives its bytes are read in steps of this size. Beast reads no more than
// the buffer's free capacity (and at least 512 bytes), so a buffer left at its idle size would
// take a 1 KB request in three reads and a 500 KB one in a thousand, each a system call and a
// timer update.
constexpr std::size_t kRequestReadBytes = 16 * 1024;
// The first read of a request on a kept connection: most heads fit, and a connection that
// turns out to be idle gives it back at once.
constexpr std::size_t kFirstReadBytes = 256;
// Spare room kept behind a request body: a JSON decoder that reads ahead in blocks (simdjson
// needs 64 bytes) can then parse the body in place.
constexpr std::size_t kBodyPadding = 64;
// The most of a body read from the socket at once, see read_declared. Small enough to stay in
// the processor's cache while the read fills it; large enough that a 500 KB body takes about
// five reads rather than twelve with 64 KiB steps (measured: 5.0 against 11.8 recvfrom calls
// per request, and 489 against 689 us of CPU per request).
constexpr std::size_t kBodyReadStep = 256 * 1024;

Request make_request(const http::request<http::string_body>& head) {
  Request request;
  request.method = std::string(head.method_string());
  set_target(request, origin_form(head.target()));
  request.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
  for (const auto& field : head) {
    request.headers.push_back({to_lower_ascii(field.name_string()), std::string(field.value())});
  }
  return request;
}

// The status that refuses a head whose Transfer-Encoding leaves its body's length unknown or
// asks for a coding the gateway does not decode; 0 for a head without the field or chunked.
unsigned framing_refusal(const http::request<http::string_body>& head) {
  const auto [first, last] = head.equal_range(http::field::transfer_encoding);
  if (first == last) return 0;
  std::vector<std::string_view> fields;
  for (auto field = first; field != last; ++field) fields.push_back(field->value());
  switch (transfer_framing(head.version(), fields)) {
    case TransferFraming::chunked:
      return 0;
    case TransferFraming::bad_request:
      return 400;
    case TransferFraming::not_implemented:
      return 501;
  }
  return 400;
}

bool is_http_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

std::string response_head(const Response& response, bool keep_alive, bool send_length,
                          std::size_t length) {
  std::string head;
  head.reserve(128 + response.headers.size() * 48);
  head += "HTTP/1.1 ";
  head += std::to_string(response.status);
  head += ' ';
  head += reason_phrase(response.status);
  head += "\r\n";
  for (const auto& header : response.headers) {
    if (!is_sendable_header(header)) continue;
    head += header.name;
    head += ": ";
    head += header.value;
    head += "\r\n";
  }
  if (send_length) {
    head += "content-length: ";
    head += std::to_string(length);
    head += "\r\n";
  }
  if (!keep_alive) head += "connection: close\r\n";
  head += "\r\n";
  return head;
}

// A minimal answer for a request that could not be parsed; the connection closes after it.
awaitable<void> write_refusal(TimedSocket& stream, unsigned status,
                              std::chrono::milliseconds timeout) {
  Response response;
  response.status = status;
  const auto head = response_head(response, false, true, 0);
  stream.expires_after(timeout);
  co_await asio::async_write(stream, asio::buffer(head), kNoThrow);
}

// Ends a connection whose client may still be sending: stop writing, then read and
// discard for a short while so that closing does not reset the answer away.
awaitable<void> linger_close(TimedSocket& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  std::array<char, 16384> scratch;
  std::size_t discarded = 0;
  stream.expires_after(kLingerTime);
  while (discarded < kLingerBytes) {
    const auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kNoThrow);
    if (ec) break;
    discarded += n;
  }
}

// Writes all of a streamed answer's `buffers`. Relayed events are small and usually fit the
// socket's send buffer, so they are first written at once, without waiting: an asynchronous
// write arms the write time limit and resumes the stream through the event loop even when the
// bytes went out at once, and a stream relays many such writes. What does not fit is written
// asynchronously, under the time limit, so that a client that stops reading cannot hold the
// stream for ever. Whole answers keep the asynchronous write: on a busy connection the time it
// takes to resume is what lets the client's next request arrive before it is read.
template <class Buffers>
awaitable<bool> write_stream_bytes(TimedSocket& stream, const Buffers& buffers,
                                   std::chrono::milliseconds timeout) {
  boost::system::error_code ec;
  const std::size_t written = stream.socket().write_some(buffers, ec);
  if (!ec && written == asio::buffer_size(buffers)) co_return true;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(written);
  stream.expires_after(timeout);
  const auto [error, n] = co_await asio::async_write(stream, rest, TransferAtOnce{}, kNoThrow);
  // The stream now waits for its next chunk, for as long as the upstream takes.
  stream.expires_never();
  co_return !error;
}

// What one write of a streamed answer carries: possibly the head, then a few chunks in their
// framing, then possibly the terminating chunk. Without chunked framing (an HTTP/1.0 client)
// chunks go out bare and the end of the body is the end of the connection.
class StreamBatch {
 public:
  static constexpr std::size_t kMostChunks = 2;

  explicit StreamBatch(bool chunked) : chunked_(chunked) {}

  bool empty() const { return count_ == 0; }
  bool full() const { return chunks_ == kMostChunks; }

  void add_head(const std::string& head) { pieces_[count_++] = asio::buffer(head); }

  void add_chunk(std::string bytes) {
    std::string& held = held_[chunks_];
    held = std::move(bytes);
    if (chunked_) {
      auto& line = size_lines_[chunks_];
      auto [end, error] = std::to_chars(line.data(), line.data() + 16, held.size(), 16);
      (void)error;
      *end++ = '\r';
      *end++ = '\n';
      pieces_[count_++] = asio::buffer(line.data(), static_cast<std::size_t>(end - line.data()));
      pieces_[count_++] = asio::buffer(held);
      pieces_[count_++] = asio::buffer("\r\n", 2);
    } else {
      pieces_[count_++] = asio::buffer(held);
    }
    ++chunks_;
  }

  void add_end() {
    if (chunked_) pieces_[count_++] = asio::buffer("0\r\n\r\n", 5);
  }

  // Writes what was gathered and empties the batch; false when the client went away.
  awaitable<bool> write(TimedSocket& stream, std::chrono::milliseconds timeout) {
    if (count_ == 0) co_return true;
    const bool written = co_await write_stream_bytes(
        stream, std::span<const asio::const_buffer>(pieces_.data(), count_), timeout);
    count_ = 0;
    chunks_ = 0;
    co_return written;
  }

 private:
  bool chunked_;
  std::size_t count_ = 0;   // pieces in use
  std::size_t chunks_ = 0;  // chunks held
  std::array<std::string, kMostChunks> held_;
  std::array<std::array<char, 24>, kMostChunks> size_lines_;
  std::array<asio::const_buffer, 2 + 3 * kMostChunks> pieces_;
};

// Writes the head and the streamed body, pulling each chunk only after the previous ones
// were written (back-pressure). A write waits for nothing that is not already there: chunks
// that are ready behind the first, and the end when it is known, go out with it, and the head
// goes out with the first chunks when they arrived together. A short answer from a fast
// upstream thus costs one send, not three. Returns false when the body failed or the client
// went away: the connection must then close without a terminator, so that the client can
// tell a cut answer from a finished one.
awaitable<bool> write_stream(TimedSocket& stream, std::string head, BodyStream& body, bool chunked,
                             std::chrono::milliseconds timeout) {
  StreamBatch batch(chunked);
  batch.add_head(head);
  for (;;) {
    while (!batch.full() && (batch.empty() || body.ready())) {
      BodyStream::Chunk chunk;
      try {
        chunk = co_await body.next();
      } catch (const std::exception& e) {
        chunk = failed_chunk(e);
      }
      if (chunk.status == BodyStream::Status::failed) {
        co_await batch.write(stream, timeout);  // what arrived before the failure
        co_return false;
      }
      if (chunk.status == BodyStream::Status::end) {
        batch.add_end();
        co_return co_await batch.write(stream, timeout);
      }
      // An empty chunk would read as the end of the body.
      if (!chunk.bytes.empty()) batch.add_chunk(std::move(chunk.bytes));
    }
    if (!co_await batch.write(stream, timeout)) co_return false;
    // Sent: a stream may last minutes, and thousands of streams each held their head.
    std::string().swap(head);
  }
}

// Writes the answer; returns whether the connection can carry another request.
// An HTTP/1.0 client cannot read chunked framing: a streamed answer to it is delimited by
// closing the connection.
awaitable<bool> write_response(TimedSocket& stream, Response response, bool head_request,
                               bool keep_alive, bool chunked, const ServerOptions& options) {
  const bool no_body = status_has_no_body(response.status);
  if (auto* bytes = std::get_if<std::string>(&response.body)) {
    const auto head =
        response_head(response, keep_alive, sends_content_length(response.status), bytes->size());
    const bool send_body = !head_request && !no_body && !bytes->empty();
    const std::array<asio::const_buffer, 2> pieces = {
        asio::buffer(head), send_body ? asio::buffer(*bytes) : asio::const_buffer()};
    stream.expires_after(options.write_timeout);
    const auto [ec, n] = co_await asio::async_write(stream, pieces, TransferAtOnce{}, kNoThrow);
    if (!ec && response.watcher) response.watcher->written();
    co_return !ec && keep_alive;
  }

  auto& body = std::get<std::unique_ptr<BodyStream>>(response.body);
  if (!chunked) keep_alive = false;
  std::string head = response_head(response, keep_alive, false, 0);
  if (!no_body && chunked) head.insert(head.size() - 2, "transfer-encoding: chunked\r\n");
  // The fields are in the head now; the stream that follows may last minutes.
  Headers().swap(response.headers);
  if (head_request || no_body || !body) {
    stream.expires_after(options.write_timeout);
    const auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kNoThrow);
    if (!ec && response.watcher) response.watcher->written();
    co_return !ec && keep_alive;
  }
  const bool complete =
      co_await write_stream(stream, std::move(head), *body, chunked, options.write_timeout);
  if (complete && response.watcher) response.watcher->written();
  co_return complete&& keep_alive;
}

// Reads a body without a declared length (chunked) through the parser, up to the body limit.
awaitable<std::tuple<boost::system::error_code, std::size_t>> read_chunked_body(
    TimedSocket& stream, beast::flat_buffer& buffer,
    http::request_parser<http::string_body>& parser, const ServerOptions& options) {
  parser.body_limit(options.body_limit);
  // Room for one read step before reading. Not reserved before the head: a fresh 16 KiB block
  // per request makes the allocator give memory back to the system and fault it in again on
  // every request.
  buffer.reserve(buffer.size() + kRequestReadBytes);
  co_return co_await http::async_read(stream, buffer, parser, kNoThrow);
}

// A request as read, with what it means for the connection.
struct IncomingRequest {
  Request request;
  bool keep_alive = true;
  bool chunked = true;  // the client reads chunked framing (HTTP/1.1)
  // An over-long body was refused without reading it: the connection closes after the answer,
  // lingering so that the client sees it.
  bool body_unread = false;
};

// Reads the body behind a head that declared `length` bytes (or refuses it as too long) into
// the request. The bytes of it already in `buffer` come first, then the rest from the socket
// in reads as large as the socket offers, straight into the body's own string with no parser
// or intermediate buffer in between. The string keeps spare room behind the body
// (kBodyPadding) so that a JSON body can be parsed where it lies, without a copy. Gives false
// when the client stopped sending or the deadline passed.
awaitable<bool> read_declared(TimedSocket& stream, beast::flat_buffer& buffer,
                              const ServerOptions& options, bool expect_continue,
                              std::uint64_t declared_length, IncomingRequest& incoming) {
  if (declared_length > options.body_limit) {
    // Refused without reading it; no 100 Continue is sent, so a waiting client sends nothing.
    incoming.request.body_too_large = true;
    incoming.body_unread = true;
    incoming.keep_alive = false;
    co_return true;
  }
  if (expect_continue) {
    stream.expires_after(options.write_timeout);
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kNoThrow);
    if (ec) co_return false;
  }
  stream.expires_after(options.body_timeout);
  const auto length = static_cast<std::size_t>(declared_length);
  std::string& body = incoming.request.body;
  body.reserve(length + kBodyPadding);
  const std::size_t buffered = std::min(buffer.size(), length);
  body.append(static_cast<const char*>(buffer.data().data()), buffered);
  buffer.consume(buffered);
  // The string grows a step at a time just ahead of each read: growing it zero-fills the new
  // bytes, and a step small enough to stay in the processor's cache is filled by the read
  // while it is still there, where zero-filling the whole body first would pass over all of
  // a large body's memory once more.
  while (body.size() < length) {
    const std::size_t at = body.size();
    const std::size_t step = std::min(length - at, kBodyReadStep);
    body.resize(at + step);
    const auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(body.data() + at, step), kNoThrow);
    body.resize(at + n);
    if (ec) co_return false;
  }
  co_return true;
}

// What the fast path made of the bytes at hand.
struct CommonHead {
  enum class Outcome {
    taken,       // a whole head of the common kind, in `head`
    general,     // a head for the general parser, which reads on from the same buffer
    incomplete,  // more bytes are needed to tell
    closed,      // the client went away or the deadline passed
  } outcome = Outcome::general;
  RequestHead head;
};

constexpr std::string_view kBlankLine = "\r\n\r\n";

// Looks for a head of the common kind in the buffered bytes, the blank line that ends a head
// only from `searched` on: bytes before it were searched already.
CommonHead take_common_head(const beast::flat_buffer& buffer, std::size_t header_limit,
                            std::size_t searched = 0) {
  const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (bytes.find(kBlankLine, searched) != std::string_view::npos) {
    auto scan = parse_request_head(bytes);
    auto* head = std::get_if<RequestHead>(&scan);
    if (head == nullptr || head->size > header_limit) return CommonHead{};
    return CommonHead{CommonHead::Outcome::taken, std::move(*head)};
  }
  if (bytes.size() >= header_limit) return CommonHead{};
  return CommonHead{CommonHead::Outcome::incomplete, {}};
}

// Reads until take_common_head can tell. Each read searches only the bytes not searched
// before, so that a head arriving a byte at a time is not parsed again for every byte.
awaitable<CommonHead> read_common_head(TimedSocket& stream, beast::flat_buffer& buffer,
                                       std::size_t header_limit) {
  for (;;) {
    const std::size_t searched =
        buffer.size() >= kBlankLine.size() ? buffer.size() - (kBlankLine.size() - 1) : 0;
    buffer.reserve(buffer.size() + std::min(kRequestReadBytes, header_limit));
    const auto [ec, n] = co_await stream.async_read_some(
        buffer.prepare(buffer.capacity() - buffer.size()), kNoThrow);
    if (ec) co_return CommonHead{CommonHead::Outcome::closed, {}};
    buffer.commit(n);
    CommonHead common = take_common_head(buffer, header_limit, searched);
    if (common.outcome != CommonHead::Outcome::incomplete) co_return common;
  }
}

// Reads a request of any kind through the general parser, answering 400 or 431 to one that
// cannot be served. Gives nothing when the connection must close.
awaitable<std::optional<IncomingRequest>> read_general_request(TimedSocket& stream,
                                                               beast::flat_buffer& buffer,
                                                               const ConnectionConfig& config,
                                                               std::size_t worker) {
  const ServerOptions& options = config.options;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
  parser.body_limit(boost::none);  // set once the head is known, see read_chunked_body
  if (const auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kNoThrow); ec) {
    if (ec == http::error::header_limit) {
      if (config.refused) config.refused(worker, 431);
      co_await write_refusal(stream, 431, options.write_timeout);
    } else if (is_http_error(ec) && ec != http::error::end_of_stream &&
               ec != http::error::partial_message) {
      co_await write_refusal(stream, 400, options.write_timeout);
    }
    co_return std::nullopt;
  }

  if (const unsigned refusal = framing_refusal(parser.get()); refusal != 0) {
    // The bytes behind this head cannot be told apart from a next request: none of them is
    // read as one.
    co_await write_refusal(stream, refusal, options.write_timeout);
    co_await linger_close(stream);
    co_return std::nullopt;
  }
  IncomingRequest incoming{make_request(parser.get()), parser.get().keep_alive(),
                           parser.get().version() >= 11};
  if (parser.is_done()) co_return incoming;
  if (const auto declared_length = parser.content_length()) {
    const bool expect_continue = beast::iequals(parser.get()[http::field::expect], "100-continue");
    if (!co_await read_declared(stream, buffer, options, expect_continue, *declared_length,
                                incoming)) {
      co_return std::nullopt;
    }
    co_return incoming;
  }
  stream.expires_after(options.body_timeout);
  if (const auto [ec, n] = co_await read_chunked_body(stream, buffer, parser, options);
      ec == http::error::body_limit) {
    incoming.request.body_too_large = true;
    incoming.body_unread = true;
    incoming.keep_alive = false;
  } else if (ec) {
    if (is_http_error(ec) && ec != http::error::partial_message) {
      co_await write_refusal(stream, 400, options.write_timeout);
    }
    co_return std::nullopt;
  } else {
    incoming.request.body = std::move(parser.get().body());
  }
  co_return incoming;
}

// Reads one request (its first bytes are in `buffer`): a head of the common kind straight into
// the request, any other through the general parser. Nothing when the connection cannot go
// on. A coroutine of its own, so that what reading takes (the head before it becomes the
// request, the readers' results) is gone before the answer, which for a stream lasts long.
awaitable<std::optional<IncomingRequest>> read_request(TimedSocket& stream,
                                                       beast::flat_buffer& buffer,
                                                       const ConnectionConfig& config,
                                                       std::size_t worker) {
  const ServerOptions& options = config.options;
  stream.expires_after(options.header_timeout);
  // Usually the whole head came with the first read and is taken without waiting.
  CommonHead common = take_common_head(buffer, options.header_limit);
  if (common.outcome == CommonHead::Outcome::incomplete) {
    common = co_await read_common_head(stream, buffer, options.header_limit);
  }
  std::optional<IncomingRequest> incoming;
  switch (common.outcome) {
    case CommonHead::Outcome::taken: {
      RequestHead& head = common.head;
      buffer.consume(head.size);
      incoming.emplace(
          IncomingRequest{std::move(head.request), head.keep_alive, head.version >= 11});
      if (head.content_length && *head.content_length > 0 &&
          !co_await read_declared(stream, buffer, options, head.expect_continue,
                                  *head.content_length, *incoming)) {
        incoming.reset();
      }
      break;
    }
    case CommonHead::Outcome::general:
      incoming = co_await read_general_request(stream, buffer, config, worker);
      break;
    case CommonHead::Outcome::incomplete:
    case CommonHead::Outcome::closed:
      break;
  }
  co_return incoming;
}

// Reads one request, runs the handler and writes the answer. Returns whether the connection
// can carry another request.
awaitable<bool> serve_request(TimedSocket& stream, beast::flat_buffer& buffer,
                              const ConnectionConfig& config, std::size_t worker) {
  const ServerOptions& options = config.options;
  const auto received_at = std::chrono::steady_clock::now();
  std::optional<IncomingRequest> incoming = co_await read_request(stream, buffer, config, worker);
  if (!incoming) co_return false;
  // The read buffer is not needed while the answer is made and sent (which for a stream lasts
  // as long as the stream): only bytes of a pipelined next request stay.
  buffer.shrink_to_fit();

  const bool head_request = incoming->request.method == "HEAD";
  incoming->request.worker = worker;
  incoming->request.received_at = received_at;
  stream.expires_never();  // the handler may take as long as its upstream does
  Response response = co_await call_handler(config.handler, std::move(incoming->request));
  // A draining server answers and then closes the connection, telling the client so.
  const bool keep_alive = incoming->keep_alive && !config.drain->draining();
  const bool reusable = co_await write_response(stream, std::move(response), head_request,
                                                keep_alive, incoming->chunked, options);
  if (!reusable && incoming->body_unread) co_await linger_close(stream);
  co_return reusable;
}

}  // namespace

awaitable<Http1End> serve_http1(TimedSocket& stream, beast::flat_buffer& buffer,
                                const ConnectionConfig& config, std::size_t worker) {
  // Held from the first bytes of a request until its answer is written (and, for the last
  // request, until the connection is closed), so that a drain waits for it.
  std::optional<DrainState::Busy> busy;
  auto& socket = stream.socket();
  for (;;) {
    if (buffer.size() == 0) {
      busy.reset();
      buffer.shrink_to_fit();
      stream.expires_after(config.options.idle_timeout);
      // Other connections' work runs first: on a busy server the client's next request has
      // usually arrived by then, and the read takes it at once. Read straight away, it would
      // mostly find nothing (a system call that fails) and wait for the poller after all.
      // Measured when it was introduced: 3.0 instead of 4.0 recvfrom calls per static stream,
      // about 5% less CPU per small request and 1-2% less per static stream.
      co_await asio::defer(stream.get_executor(), asio::use_awaitable);
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(buffer.prepare(kFirstReadBytes), ec);
      buffer.commit(n);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        buffer.shrink_to_fit();  // empty: an idle connection holds no buffer
        co_return Http1End::idle;
      }
      if (ec) break;
    }
    if (!busy) busy.emplace(config.drain->busy());
    if (!co_await serve_request(stream, buffer, config, worker)) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  co_return Http1End::closed;
}

// NOLINTEND(*-reference-coroutine-*)

}  // namespace tollgard::net
