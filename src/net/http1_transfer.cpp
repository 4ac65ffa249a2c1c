#include "net/http1_transfer.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>

#include "net/no_throw.hpp"
#include "net/transfer_at_once.hpp"
#include "net/transfer_error.hpp"
#include "net/upstream_answer.hpp"
#include "util/ascii_case.hpp"

namespace tollgard::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// One read from the socket, and so the most that waits for a slow reader: a page, as nginx
// reads a proxied answer by default. A typical completion still takes one or two reads.
constexpr std::size_t kReadSize = 4 * 1024;
// A smaller read than this grows the buffer instead.
constexpr std::size_t kMinimumRead = 1024;
// The largest read when the whole body is wanted at once (read_all): fewer system calls for a
// large answer. The buffer goes back to kReadSize before the connection is pooled.
constexpr std::size_t kLargeReadSize = 64 * 1024;
// What read_all() reserves at most up front for a declared length.
constexpr std::uint64_t kMostReserved = 16 * 1024 * 1024;
// libcurl's limit for establishing a connection when none is configured.
constexpr std::chrono::seconds kDefaultConnectTimeout{300};
// Over TLS a body up to this size goes in the head's write: one record and one system call
// instead of two of each.
constexpr std::size_t kMostBodyWithHead = 16 * 1024;
// The one protocol offered in the TLS handshake (ALPN), as libcurl offers it for HTTP/1.1.
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return equals_ignoring_case(h.name, name); });
}

// The request line and fields: Host first (unless the caller gave one), then the caller's
// fields in order with their names as given, then the body's length.
std::string request_head(const OutboundRequest& request, const OutboundUrl& url) {
  std::string head;
  std::size_t size = request.method.size() + url.target.size() + url.host.size() + 64;
  for (const auto& h : request.headers) size += h.name.size() + h.value.size() + 4;
  head.reserve(size);
  head += request.method;
  head += ' ';
  head += url.target;
  head += " HTTP/1.1\r\n";
  if (!has_header(request.headers, "host")) {
    head += "Host: ";
    head += url.host;
    if (url.port != "80") {
      head += ':';
      head += url.port;
    }
    head += "\r\n";
  }
  for (const auto& h : request.headers) {
    head += h.name;
    head += h.value.empty() ? ":" : ": ";
    head += h.value;
    head += "\r\n";
  }
  if (request.sends_body()) {
    head += "Content-Length: ";
    head += std::to_string(request.body.size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// The pool's key: connections to one authority over TLS verified with different bundles are
// never exchanged.
std::string pool_key(const OutboundUrl& url, const std::string& authority,
                     const std::optional<std::string>& ca_file) {
  if (url.is_http) return authority;
  std::string key = "https://" + authority;
  if (ca_file) {
    key += ' ';
    key += *ca_file;
  }
  return key;
}

// The host as a resolver or an address parser takes it: an IPv6 address without brackets.
std::string_view bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

long long milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

void set_keepalive(Http1Pool::Connection::Socket& socket, std::chrono::seconds interval) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  if (interval.count() <= 0) return;
  const int seconds = static_cast<int>(std::min<std::int64_t>(interval.count(), 32767));
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// Methods a client may repeat without changing the outcome.
bool is_idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" ||
         method == "DELETE" || method == "TRACE";
}

bool is_parse_error(const error_code& error) {
  return error.category() == http::make_error_code(http::error::need_more).category();
}

}  // namespace

Http1Transfer::Http1Transfer(std::shared_ptr<Http1Pool> pool, const ClientOptions& options,
                             OutboundRequest request, OutboundUrl url)
    : pool_(std::move(pool)),
      options_(options),
      request_(std::move(request)),
      url_(std::move(url)),
      authority_(url_.host + ':' + url_.port),
      ca_file_(url_.is_http       ? std::nullopt
               : request_.ca_file ? request_.ca_file
                                  : options_.ca_file),
      key_(pool_key(url_, authority_, ca_file_)) {}

Http1Transfer::~Http1Transfer() { close_connection(); }

awaitable<Result<Http1Transfer::Head, HttpError>> Http1Transfer::send() {
  executor_ = co_await asio::this_coro::executor;
  started_ = Clock::now();
  head_ = request_head(request_, url_);
  body_in_head_ = !url_.is_http && request_.body.size() <= kMostBodyWithHead;
  if (body_in_head_) head_ += request_.body;
  connection_ = pool_->take(key_, options_.idle_timeout);
  bool reused = connection_ != nullptr;
  for (;;) {
    if (!connection_) {
      if (auto connected = co_await connect(); !connected) {
        co_return unexpected(std::move(connected).error());
      }
    } else if (options_.request_timeout.count() > 0) {
      arm_deadline(started_ + options_.request_timeout);
    }
    const error_code error = co_await exchange();
    if (!error) break;
    // A cancelled exchange is not tried again.
    if (reused && received_ == 0 && !connection_->timed_out &&
        error != asio::error::operation_aborted && (!sent_ || is_idempotent(request_.method))) {
      // The upstream closed this connection while it was idle, after the check that preceded
      // its reuse: the request goes once more on a new connection. A request that was written
      // whole and may change state upstream (a POST: a paid completion) is never sent twice,
      // since the upstream may have received it before closing. The connections to it that
      // have been idle longer still are likely closed too; they go.
      const auto idle_since = connection_->idle_since;
      close_connection();
      pool_->drop_idle(key_, idle_since);
      reused = false;
      continue;
    }
    HttpError failure = head_error(error);
    fail(failure);
    co_return unexpected(std::move(failure));
  }
  const unsigned status = parser_->status();
  if (is_followed_redirect(status, parser_->headers())) {
    // Redirects are followed by libcurl: the caller hands it the same request, so the upstream
    // sees the request twice, the first answer being only this redirect. Its body is not read;
    // the connection closes.
    close_connection();
    co_return Head::redirect;
  }
  if (parser_->is_done()) release_connection();
  // Only the URL is needed from here on (for error messages). The strings are swapped with
  // empty ones: assigning an empty string keeps the memory it replaces, and a stream would
  // then hold its request for as long as it lasts.
  std::string().swap(request_.body);
  request_.headers = Headers();
  std::string().swap(head_);
  co_return Head::ready;
}

awaitable<Result<Ok, HttpError>> Http1Transfer::connect() {
  std::shared_ptr<TlsTrust> trust;
  if (!url_.is_http) {
    auto loaded = pool_->tls().trust(ca_file_);
    if (!loaded) co_return unexpected(certificate_refused(request_.url, loaded.error()));
    trust = std::move(*loaded);
  }
  connection_ = std::make_shared<Http1Pool::Connection>(pool_->executor());
  connection_->trust = std::move(trust);
  const auto connect_limit =
      options_.connect_timeout.count() > 0 ? options_.connect_timeout : kDefaultConnectTimeout;
  auto deadline = started_ + connect_limit;
  if (options_.request_timeout.count() > 0) {
    deadline = std::min(deadline, started_ + options_.request_timeout);
  }
  arm_deadline(deadline);
  Http1Pool::Connection& connection = *connection_;

  const std::string host(bare_host(url_.host));
  unsigned short port = 0;
  std::from_chars(url_.port.data(), url_.port.data() + url_.port.size(), port);
  std::vector<tcp::endpoint> endpoints;
  error_code error;
  const auto address = asio::ip::make_address(host, error);
  if (!error) {
    endpoints.emplace_back(address, port);
  } else {
    connection.resolver = std::make_unique<tcp::resolver>(pool_->executor());
    auto [resolved, results] =
        co_await connection.resolver->async_resolve(host, url_.port, kNoThrow);
    connection.resolver.reset();
    if (resolved || connection.timed_out) {
      HttpError failure = connect_error(resolved, true);
      close_connection();
      co_return unexpected(std::move(failure));
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  error = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    if (connection.timed_out) break;
    connection.socket.close(error);
    connection.socket.open(endpoint.protocol(), error);
    if (error) continue;
    std::tie(error) = co_await connection.socket.async_connect(endpoint, kNoThrow);
    if (!error) break;
  }
  // The reads of a stream's body try first and never block (take_available).
  if (!error) connection.socket.non_blocking(true, error);
  if (error || connection.timed_out) {
    HttpError failure = connect_error(error, false);
    close_connection();
    co_return unexpected(std::move(failure));
  }
  set_keepalive(connection.socket, options_.keepalive_interval);
  if (connection.trust) {
    // The connect limit bounds the handshake too.
    if (auto secured = co_await secure(); !secured)
      co_return unexpected(std::move(secured).error());
  }
  if (options_.request_timeout.count() > 0) {
    arm_deadline(started_ + options_.request_timeout);
  } else {
    disarm_deadline();
  }
  co_return Ok{};
}

awaitable<Result<Ok, HttpError>> Http1Transfer::secure() {
  Http1Pool::Connection& connection = *connection_;
  connection.tls = std::make_unique<Http1Pool::Connection::TlsStream>(connection.socket,
                                                                      connection.trust->context());
  auto& tls = *connection.tls;
  SSL* ssl = tls.native_handle();
  const std::string host(bare_host(url_.host));
  error_code not_an_address;
  asio::ip::make_address(host, not_an_address);
  if (not_an_address) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  }
  SSL_set_alpn_protos(ssl, kAlpnHttp11, sizeof kAlpnHttp11);
  if (TlsSession session = connection.trust->session_for(authority_)) {
    SSL_set_session(ssl, session.get());
  }
  auto [error] = co_await tls.async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (!error && !connection.timed_out) co_return Ok{};
  HttpError failure = handshake_error(error, SSL_get_verify_result(ssl));
  close_connection();
  co_return unexpected(std::move(failure));
}

void Http1Transfer::keep_tls_session() {
  Http1Pool::Connection& connection = *connection_;
  if (!connection.tls || connection.session_kept) return;
  SSL* ssl = connection.tls->native_handle();
  if (SSL_is_init_finished(ssl) != 1) return;
  connection.session_kept = connection.trust->keep_session(authority_, ssl);
}

awaitable<error_code> Http1Transfer::exchange() {
  received_ = 0;
  sent_ = false;
  Http1Pool::Connection& connection = *connection_;
  ++connection.requests;
  const bool head_only = request_.method == "HEAD";
  parser_.emplace();
  if (head_only) parser_->skip(true);
  // Head and body in one write.
  const std::array<asio::const_buffer, 2> buffers{
      asio::buffer(head_), body_in_head_ ? asio::const_buffer() : asio::buffer(request_.body)};
  auto [error, written] = co_await connection.write(buffers);
  if (error) co_return error;
  sent_ = true;
  for (;;) {
    if (error_code read = co_await pump(Until::head)) co_return read;
    const unsigned status = parser_->status();
    // An interim answer (100 Continue, 103 Early Hints); the final one follows. Any other 1xx
    // ends the wait, for the client to refuse.
    if (is_skipped_interim(status)) {
      parser_.emplace();
      if (head_only) parser_->skip(true);
      continue;
    }
    parser_->eager(true);  // the body: parse all that arrived at once
    co_return error_code();
  }
}

std::size_t Http1Transfer::read_size(Until until) {
  if (until != Until::end || !parser_->is_header_done()) {
    // Bytes left over from the last read (part of a chunk's size line, say) share the one
    // buffer with the next read, which then fits without the buffer growing.
    const std::size_t waiting = connection_->buffer.size();
    return waiting + kMinimumRead <= kReadSize ? kReadSize - waiting : kReadSize;
  }
  const auto length = parser_->content_length();
  if (!length) return 4 * kReadSize;
  const std::uint64_t left = *length - std::min(*length, parser_->body_bytes());
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(left, kReadSize, kLargeReadSize));
}

bool Http1Transfer::reached(Until until) {
  if (parser_->is_done()) return true;
  switch (until) {
    case Until::head:
      return parser_->is_header_done();
    case Until::some_body:
      return !parser_->body().empty();
    case Until::end:
      return false;
  }
  return false;
}

error_code Http1Transfer::parse_received(Until until) {
  auto& buffer = connection_->buffer;
  while (buffer.size() > 0 && !reached(until)) {
    error_code error;
    const std::size_t used = parser_->put(buffer.data(), error);
    buffer.consume(used);
    if (error && error != http::error::need_more) return error;
    if (parser_->body_bytes() > body_limit_) return http::error::body_limit;
    if (error || used == 0) break;
  }
  return error_code();
}

std::optional<error_code> Http1Transfer::parsed_enough(Until until) {
  if (error_code error = parse_received(until)) return error;
  if (reached(until)) return error_code();
  // What the parser holds back while it needs more is a head, or a chunk's size line with
  // its extensions; the same limit bounds both.
  if (connection_->buffer.size() >= Http1ResponseParser::kHeaderLimit) {
    return http::error::buffer_overflow;
  }
  return std::nullopt;
}

std::optional<error_code> Http1Transfer::took_read(error_code error, std::size_t read) {
  received_ += read;
  // An upstream that closes a TLS connection without saying so first ends it as a plain
  // one ends: an answer delimited by the close is complete, any other is cut short.
  if (error == asio::ssl::error::stream_truncated) error = asio::error::eof;
  if (error == asio::error::eof && parser_->is_header_done()) {
    // The end of an answer that ends with its connection, or one cut short.
    error_code ended;
    parser_->put_eof(ended);
    return ended;
  }
  if (error) return error;
  return std::nullopt;
}

error_code Http1Transfer::take_available() {
  Http1Pool::Connection& connection = *connection_;
  for (;;) {
    if (auto done = parsed_enough(Until::some_body)) return *done;
    error_code error;
    const std::size_t read =
        connection.socket.read_some(connection.buffer.prepare(read_size(Until::some_body)), error);
    connection.buffer.commit(read);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      // Nothing more yet: only the few bytes the parser left (the line end behind a chunk)
      // are kept while the stream waits, which may be for seconds.
      connection.buffer.shrink_to_fit();
      return asio::error::would_block;
    }
    if (auto done = took_read(error, read)) return *done;
  }
}

awaitable<error_code> Http1Transfer::pump(Until until) {
  Http1Pool::Connection& connection = *connection_;
  for (;;) {
    if (auto done = parsed_enough(until)) co_return *done;
    auto [error, read] = co_await connection.read_some(connection.buffer.prepare(read_size(until)));
    connection.buffer.commit(read);
    if (auto done = took_read(error, read)) co_return *done;
  }
}

awaitable<Result<std::optional<std::string>, HttpError>> Http1Transfer::next_chunk() {
  for (;;) {
    if (parser_ && !parser_->body().empty()) {
      std::string chunk = std::move(parser_->body());
      parser_->body() = std::string();
      if (parser_->is_done()) release_connection();
      co_return std::optional<std::string>(std::move(chunk));
    }
    if (failure_) co_return unexpected(*failure_);
    if (!parser_ || parser_->is_done()) {
      release_connection();
      co_return std::optional<std::string>();
    }
    if (connection_->timed_out) {
      fail(body_error(asio::error::timed_out));
      continue;
    }
    if (connection_->tls) {
      if (error_code error = co_await pump(Until::some_body)) fail(body_error(error));
      continue;
    }
    // Over plain TCP the bytes are read once they are there, and the wait between the events
    // of a stream holds no read buffer and no frame but this one: a pending read keeps its
    // buffer, and thousands of open streams each kept a page.
    const error_code error = take_available();
    if (error == asio::error::would_block) {
      auto [waited] = co_await connection_->socket.async_wait(tcp::socket::wait_read, kNoThrow);
      if (waited) fail(body_error(waited));
    } else if (error) {
      fail(body_error(error));
    }
  }
}

bool Http1Transfer::ready() {
  if (failure_ || !parser_ || parser_->is_done() || !parser_->body().empty()) return true;
  if (connection_->timed_out) return true;
  // Bytes received but not yet parsed (the rest of a segment that also carried the head, or a
  // chunked body's terminator behind its last chunk) may complete the answer.
  if (error_code error = parse_received(Until::some_body)) {
    fail(body_error(error));
    return true;
  }
  return reached(Until::some_body);
}

awaitable<Result<std::string, HttpError>> Http1Transfer::read_all() {
  if (parser_ && !parser_->is_done() && !failure_) {
    const auto length = parser_->content_length();
    body_limit_ = options_.max_body_bytes;
    if (length && *length > body_limit_) {
      // Declared too large: nothing more is read.
      fail(body_error(http::error::body_limit));
    } else if (parser_->body_bytes() > body_limit_) {
      fail(body_error(http::error::body_limit));
    } else if (connection_->timed_out) {
      fail(body_error(asio::error::timed_out));
    } else {
      if (length) {
        const auto left = *length - std::min(*length, parser_->body_bytes());
        parser_->body().reserve(parser_->body().size() + std::min(left, kMostReserved));
      }
      parser_->keep_at_most(body_limit_);
      if (error_code error = co_await pump(Until::end)) fail(body_error(error));
    }
  }
  if (failure_) co_return unexpected(*failure_);
  if (!parser_) co_return std::string();
  std::string body = std::move(parser_->body());
  parser_->body() = std::string();
  release_connection();
  co_return body;
}

void Http1Transfer::arm_deadline(Clock::time_point deadline) {
  Http1Pool::Connection& connection = *connection_;
  const std::uint64_t id = ++connection.deadline_id;
  connection.timed_out = false;
  connection.deadline.expires_at(deadline);
  connection.deadline.async_wait(
      asio::bind_executor(executor_, [connection = connection_, id](const error_code& error) {
        if (error || connection->deadline_id != id) return;
        connection->timed_out = true;
        if (connection->resolver) connection->resolver->cancel();
        error_code ignored;
        connection->socket.close(ignored);
      }));
}

void Http1Transfer::disarm_deadline() {
  ++connection_->deadline_id;
  connection_->deadline.cancel();
}

void Http1Transfer::release_connection() {
  if (!connection_) return;
  keep_tls_session();
  // Reusable: the answer was read whole and nothing follows it, the upstream keeps the
  // connection (HTTP/1.1 without "close", or HTTP/1.0 with keep-alive), and its status may end
  // a request (a 101 switched the connection to another protocol; other unusable statuses say
  // nothing sure about what follows).
  const bool reusable = !failure_ && parser_ && parser_->is_done() && parser_->keep_alive() &&
                        is_final_status(parser_->status()) && connection_->buffer.size() == 0 &&
                        connection_->socket.is_open() && !connection_->timed_out;
  if (!reusable) {
    close_connection();
    return;
  }
  disarm_deadline();
  // Idle, the connection keeps one small buffer (an empty buffer is freed whole).
  if (connection_->buffer.capacity() > kReadSize) connection_->buffer.shrink_to_fit();
  pool_->give_back(key_, std::move(connection_));
}

void Http1Transfer::close_connection() {
  if (!connection_) return;
  keep_tls_session();
  disarm_deadline();
  error_code ignored;
  connection_->socket.close(ignored);
  connection_.reset();
}

void Http1Transfer::fail(HttpError error) {
  failure_ = std::move(error);
  release_connection();
}

std::string Http1Transfer::timed_out_text(std::uint64_t bytes) const {
  return fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                     milliseconds_since(started_), bytes);
}

HttpError Http1Transfer::connect_error(const error_code& error, bool resolving) const {
  const bool timed_out = connection_ && connection_->timed_out;
  HttpError failure = transfer_error(HttpError::Kind::connect, request_.url, timed_out);
  if (timed_out) {
    failure.causes.push_back(
        fmt::format("Connection timed out after {} milliseconds", milliseconds_since(started_)));
  } else if (resolving) {
    failure.causes.push_back(fmt::format("Could not resolve host: {}", bare_host(url_.host)));
  } else {
    failure.causes.push_back(
        fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server",
                    bare_host(url_.host), url_.port, milliseconds_since(started_)));
    failure.causes.push_back(error.message());
  }
  return failure;
}

HttpError Http1Transfer::handshake_error(const error_code& error, long verify_result) const {
  if (connection_->timed_out) return connect_error(error, false);
  if (verify_result != X509_V_OK) {
    return certificate_refused(
        request_.url, certificate_refusal_text(connection_->tls->native_handle(), verify_result,
                                               std::string(bare_host(url_.host))));
  }
  HttpError failure = transfer_error(HttpError::Kind::connect, request_.url, false);
  failure.causes.push_back(fmt::format("TLS handshake with {} port {} failed: {}",
                                       bare_host(url_.host), url_.port, error.message()));
  return failure;
}

HttpError Http1Transfer::head_error(const error_code& error) const {
  const bool timed_out = connection_ && connection_->timed_out;
  HttpError failure = transfer_error(
      timed_out ? HttpError::Kind::timeout : HttpError::Kind::request, request_.url, timed_out);
  if (timed_out) {
    failure.causes.push_back(timed_out_text(0));
  } else if (error == asio::error::operation_aborted) {
    failure.causes.emplace_back(kCancelledByCaller);
  } else if (!sent_) {
    failure.causes.push_back("Send failure: " + error.message());
  } else if (error == asio::error::eof) {
    failure.causes.push_back(received_ == 0
                                 ? std::string("Empty reply from server")
                                 : std::string("The connection closed before the end of the head"));
  } else if (is_parse_error(error)) {
    failure.causes.push_back("Invalid HTTP response: " + error.message());
  } else {
    failure.causes.push_back("Recv failure: " + error.message());
  }
  return failure;
}

HttpError Http1Transfer::body_error(const error_code& error) const {
  const bool timed_out = connection_ && connection_->timed_out;
  if (!timed_out && error == http::error::body_limit) {
    return body_too_large_error(request_.url, body_limit_);
  }
  HttpError failure = transfer_error(HttpError::Kind::body, request_.url, timed_out);
  const std::uint64_t received = parser_ ? parser_->body_bytes() : 0;
  if (timed_out) {
    failure.causes.push_back(timed_out_text(received));
  } else if (error == asio::error::operation_aborted) {
    failure.causes.emplace_back(kCancelledByCaller);
  } else if (error == http::error::partial_message) {
    const auto length = parser_->content_length();
    failure.causes.push_back(
        length ? fmt::format("transfer closed with {} bytes remaining to read",
                             *length - std::min(*length, received))
               : std::string("transfer closed with outstanding read data remaining"));
  } else if (is_parse_error(error)) {
    failure.causes.push_back("Invalid HTTP response body: " + error.message());
  } else {
    failure.causes.push_back("Recv failure: " + error.message());
  }
  return failure;
}

}  // namespace tollgard::net
