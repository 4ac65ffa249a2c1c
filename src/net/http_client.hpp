#pragma once
// The outbound HTTP client through which every call to an upstream goes. One object holds one
// configuration and is shared by all requests; it may be used from coroutines running on any
// io_context. Requests that no proxy applies to go over pooled keep-alive HTTP/1.1
// connections of the client's own, plain or over TLS (http1_transfer.hpp); everything else
// (proxies, credentials in the URL, following redirects) through libcurl. Each io_context keeps its
// own connection pool and its own libcurl multi handle; the one lock the workers share on the
// request path is the parsed-URL cache's (outbound_url.hpp), held for one lookup or insertion per
// request.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/http_error.hpp"
#include "net/http_message.hpp"
#include "net/outbound_url.hpp"
#include "net/proxy_environment.hpp"
#include "util/result.hpp"

namespace tollgard::net {

class BodySource;
struct OutboundUrl;

struct ClientOptions {
  // From sending the request to the end of the response body; zero means no limit.
  std::chrono::seconds request_timeout{120};
  // For establishing the connection (TCP, proxy and TLS handshakes).
  std::chrono::seconds connect_timeout{10};
  // A pooled connection idle for this long is not reused; it is closed when the pool is next
  // pruned (both pools prune whenever a request starts).
  std::chrono::seconds idle_timeout{30};
  std::chrono::seconds keepalive_interval{15};
  // The most bytes of a body read whole (ResponseBody::read_all): a declared length above it
  // fails at once, other bodies as soon as the bytes read pass it. Bodies read chunk by chunk
  // are not bounded. Must be positive.
  std::uint64_t max_body_bytes = 64 * 1024 * 1024;
  // A PEM bundle of the certificate authorities that verify HTTPS servers, in place of the
  // system store, for requests that name none of their own. Verification itself is never
  // turned off.
  std::optional<std::string> ca_file;
};

// Time limits of a streamed answer, in place of or beside the client's whole-request limit.
// A limit that passes fails the call (before the head) or the body (after it) with a time-out,
// closes the connection, and abandons the transfer.
struct StreamLimits {
  using Clock = std::chrono::steady_clock;
  // When set: the most the head, and then each chunk of the body, may take to arrive from the
  // moment it is awaited (a body read whole must arrive within it as a whole), and
  // ClientOptions::request_timeout does not apply. Time the reader takes between two chunks
  // does not count.
  std::optional<std::chrono::milliseconds> idle;
  // When set: the transfer ends here, wherever it is.
  std::optional<Clock::time_point> deadline;

  // When a wait starting at `now` must end: `idle` after it or the deadline, the earlier.
  // Clock::time_point::max() when neither is set.
  Clock::time_point wait_end(Clock::time_point now) const;
};

struct OutboundRequest {
  std::string method = "POST";
  std::string url;  // absolute http:// or https:// URL
  Headers headers;  // sent in this order; names as given
  std::string body;
  // Absent: ClientOptions::request_timeout bounds the whole transfer.
  std::optional<StreamLimits> stream_limits;
  // The certificate bundle for this request's HTTPS server; absent: ClientOptions::ca_file.
  std::optional<std::string> ca_file;

  // Whether the request carries its body, with its length: every request but a GET without
  // a body and a HEAD. Both transports frame a request by this.
  bool sends_body() const { return !(method == "GET" && body.empty()) && method != "HEAD"; }
};

// The body of an upstream response, read whole or chunk by chunk. Move-only. While nobody asks
// for the next chunk the transfer is paused, so a slow reader slows the upstream and at most
// about 16 KiB (4 KiB on the pooled HTTP/1.1 path) wait here beyond what was handed out.
// Destroying the body before its end abandons the transfer and closes its connection.
//
// next() and read_all() must not run concurrently on one body. They complete on their own
// (every transfer ends within the client's time limits). Terminal cancellation of the awaiting
// coroutine ends them promptly: they complete with an HttpError (or asio throws
// operation_aborted at the coroutine's next co_await), the transfer is abandoned and its
// connection closed, never pooled; further calls repeat the failure. Other cancellation types
// are ignored. read_all() fails with a body error once the answer is larger than
// ClientOptions::max_body_bytes, closing the connection.
class ResponseBody {
 public:
  ResponseBody();
  explicit ResponseBody(std::unique_ptr<BodySource> source);
  ResponseBody(ResponseBody&&) noexcept;
  ResponseBody& operator=(ResponseBody&&) noexcept;
  ~ResponseBody();

  // The next chunk of bytes (never empty), or nullopt at the end of the body. After an error
  // or the end, further calls repeat that outcome.
  awaitable<Result<std::optional<std::string>, HttpError>> next();
  // Everything that is left of the body.
  awaitable<Result<std::string, HttpError>> read_all();
  // Whether next() would complete without waiting for the network.
  bool ready();

 private:
  std::unique_ptr<BodySource> source_;
};

struct OutboundResponse {
  unsigned status = 0;
  Headers headers;  // of the final response (after redirects), names lower-cased
  ResponseBody body;
};

class HttpClient {
  struct Private {
    explicit Private() = default;
  };

 public:
  // The error text is the library's own message.
  static Result<std::shared_ptr<HttpClient>, std::string> create(ClientOptions options);

  HttpClient(Private, ClientOptions options, ProxyEnvironment proxies);

  // Sends the request and completes once the head of the final response is in (redirects are
  // followed). An answer whose status may not end a request (a 1xx other than the skipped
  // 100 and 103, or one outside 100-599; see upstream_answer.hpp) is a request error, and its
  // connection is closed. Terminal cancellation of the awaiting coroutine ends the call
  // promptly by throwing operation_aborted, closing the connection. Must be awaited on a coroutine
  // whose executor belongs to an io_context. The client must outlive the call; the returned body
  // does not refer to the client. g++ 12 miscompiles a braced temporary written inside a co_await
  // expression (its strings' buffers are moved bitwise): write `OutboundRequest request{...};` and
  // pass std::move(request), never `co_await client.send({...})`.
  awaitable<Result<OutboundResponse, HttpError>> send(OutboundRequest request) const;

  const ClientOptions& options() const { return options_; }

 private:
  // Whether the request goes over a pooled HTTP/1.1 connection rather than through libcurl.
  bool takes_pooled_connection(const OutboundUrl& url, const OutboundRequest& request) const;

  ClientOptions options_;
  ProxyEnvironment proxies_;
  mutable OutboundUrlCache parsed_urls_;
};

// Throws the exception Asio uses for a cancelled operation when the calling coroutine's task
// was cancelled (its client went away): a failure caused by the cancellation then ends the
// task instead of reading as an upstream failure to log, count or fall back on.
awaitable<void> throw_if_cancelled();

// Initialises libcurl for the process. The entry point calls it before starting any thread;
// HttpClient::create calls it too, so calling it is optional where threads do not matter.
Result<Ok, std::string> init_http_client_library();

}  // namespace tollgard::net
