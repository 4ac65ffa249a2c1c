#pragma once
// One request to an http:// or https:// upstream over a pooled keep-alive HTTP/1.1 connection,
// and the body of its answer. The client uses it when no proxy applies; everything else
// (proxies, credentials in the URL, redirects) goes through libcurl, whose observable behaviour
// this one matches: the same request on the wire, the same head, the same time limits, error
// kinds and certificate checks.
//
// Over TLS the server's certificate is verified against the request's bundle (or the system
// store) and its name against the URL's host; a new connection resumes the session the
// upstream last gave this worker under the same trust (upstream_tls.hpp).
//
// Back-pressure: the socket is read only while the reader asks for the next chunk, so at most
// one read (4 KiB) waits here beyond what was handed out, and a slow reader slows the upstream.
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/body_source.hpp"
#include "net/check_outbound_request.hpp"
#include "net/http1_pool.hpp"
#include "net/http1_response_parser.hpp"
#include "net/http_client.hpp"

namespace tollgard::net {

class Http1Transfer final : public BodySource {
 public:
  // What send() found at the end of the head.
  enum class Head {
    ready,     // the final answer's head is in; its body follows through this transfer
    redirect,  // a redirect: its connection was closed, and take_request() gives the request
               // back for a transport that follows redirects
  };

  // For a request that passed check_outbound_request.
  Http1Transfer(std::shared_ptr<Http1Pool> pool, const ClientOptions& options,
                OutboundRequest request, OutboundUrl url);
  // An unfinished answer's connection is closed, never pooled.
  ~Http1Transfer() override;
  Http1Transfer(const Http1Transfer&) = delete;
  Http1Transfer& operator=(const Http1Transfer&) = delete;

  // Sends the request and completes once the head of the final answer is in (interim 1xx
  // heads are skipped). A pooled connection that fails before any byte of the answer arrived
  // was closed by the upstream while idle: the request is sent once more on a new connection.
  awaitable<Result<Head, HttpError>> send();
  // Valid after send() gave Head::ready.
  unsigned status() const { return parser_->status(); }
  Headers take_headers() { return std::move(parser_->headers()); }
  OutboundRequest take_request() { return std::move(request_); }
  const std::string& url() const { return request_.url; }

  awaitable<Result<std::optional<std::string>, HttpError>> next_chunk() override;
  awaitable<Result<std::string, HttpError>> read_all() override;
  bool ready() override;

 private:
  using Clock = std::chrono::steady_clock;
  // How far pump() reads.
  enum class Until { head, some_body, end };

  awaitable<Result<Ok, HttpError>> connect();
  // The TLS handshake on the connected socket, under the connection's trust.
  awaitable<Result<Ok, HttpError>> secure();
  // Keeps the connection's TLS session for the next new connection to resume, once.
  void keep_tls_session();
  awaitable<boost::system::error_code> exchange();
  // Parses what was received and not yet parsed, until `until` or until more bytes are needed;
  // gives the parser's fault, if any. No I/O.
  boost::system::error_code parse_received(Until until);
  awaitable<boost::system::error_code> pump(Until until);
  // pump(Until::some_body) over plain TCP without waiting: parses what was received and reads
  // what the socket holds; would_block when the upstream has sent nothing more yet.
  boost::system::error_code take_available();
  // The steps pump() and take_available() share. What was parsed: the outcome once `until` is
  // reached or the parser failed, nothing while more must be read.
  std::optional<boost::system::error_code> parsed_enough(Until until);
  // What a read brought: the outcome when it ended the answer or failed, nothing otherwise.
  std::optional<boost::system::error_code> took_read(boost::system::error_code error,
                                                     std::size_t read);
  bool reached(Until until);
  std::size_t read_size(Until until);
  void arm_deadline(Clock::time_point deadline);
  void disarm_deadline();
  // Lets go of the connection: back to the pool when it may carry another request, closed
  // otherwise.
  void release_connection();
  void close_connection();
  void fail(HttpError error);

  HttpError connect_error(const boost::system::error_code& error, bool resolving) const;
  HttpError handshake_error(const boost::system::error_code& error, long verify_result) const;
  HttpError head_error(const boost::system::error_code& error) const;
  HttpError body_error(const boost::system::error_code& error) const;
  std::string timed_out_text(std::uint64_t bytes) const;

  std::shared_ptr<Http1Pool> pool_;
  ClientOptions options_;
  OutboundRequest request_;
  OutboundUrl url_;
  std::string authority_;                  // host:port
  std::optional<std::string> ca_file_;     // https: the bundle in force, nullopt for the system's
  std::string key_;                        // the pool's: scheme, authority and bundle
  std::string head_;                       // the request line and fields, sent before the body
  bool body_in_head_ = false;              // head_ ends with the body (a small one, over TLS)
  boost::asio::any_io_executor executor_;  // the sender's; the deadline's handler runs on it
  Clock::time_point started_{};
  std::shared_ptr<Http1Pool::Connection> connection_;
  std::optional<Http1ResponseParser> parser_;
  std::uint64_t received_ = 0;  // bytes of the answer read on the current connection
  bool sent_ = false;           // the request was written whole
  // The most body bytes parsed before the answer fails as too large: the client's bound once
  // read_all() began, none before (a body handed out chunk by chunk is not held here).
  std::uint64_t body_limit_ = std::numeric_limits<std::uint64_t>::max();
  std::optional<HttpError> failure_;
};

}  // namespace tollgard::net
