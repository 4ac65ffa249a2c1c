/*
 * Sends outbound HTTP requests over one of two transports and returns the answer's status and
 * headers with a body still to be read. HttpClient::send checks the request, uses a pooled HTTP/1
 * connection when the request qualifies, and turns to libcurl otherwise or when the pooled
 * transfer's head is not ready to hand over. Both paths race the head against the same end time
 * and finish in final_answer, which moves the transfer into the response body, so the transfer
 * lives as long as that body. HttpClient::create initialises libcurl before it builds a client,
 * and send needs a coroutine running on an io_context.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "net/check_outbound_request.hpp"
#include "net/curl_multi.hpp"
#include "net/curl_transfer.hpp"
#include "net/deadline_race.hpp"
#include "net/http1_pool.hpp"
#include "net/http1_transfer.hpp"
#include "net/timed_body.hpp"
#include "net/upstream_answer.hpp"
#include "util/ascii_case.hpp"

namespace tollgard::net {

namespace asio = boost::asio;

namespace {

// The io_context behind a coroutine's executor: a plain or work-tracking io_context executor,
// or a strand of one. Null for executors of other execution contexts.
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  using Tracked =
      decltype(asio::require(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
  // target() matches the exact stored type and gives null for any other, so each executor type
  // needs its own probe.
  if (const auto* plain = executor.target<Plain>()) return &plain->context();
  if (const auto* tracked = executor.target<Tracked>()) return &tracked->context();
  if (const auto* strand = executor.target<asio::strand<Plain>>()) {
    return &strand->get_inner_executor().context();
  }
  if (const auto* strand = executor.target<asio::strand<Tracked>>()) {
    return &strand->get_inner_executor().context();
  }
  return nullptr;
}

// The final answer, its body under the stream's limits when there are any.
template <class Transfer>
OutboundResponse final_answer(unsigned status, Headers headers, std::unique_ptr<Transfer> transfer,
                              const std::optional<StreamLimits>& limits) {
  std::unique_ptr<BodySource> body;
  if (limits) {
    // Copied while transfer still owns the object; the next statement moves it away.
    std::string url = transfer->url();
    body = std::make_unique<TimedBody>(std::move(transfer), *limits, std::move(url));
  } else {
    body = std::move(transfer);
  }
  return {status, std::move(headers), ResponseBody(std::move(body))};
}

}  // namespace

// Turns a cancelled coroutine into an operation_aborted exception. send calls it when a transport
// reports an error, so that cancellation reaches the caller as an exception and not as an ordinary
// HttpError.
awaitable<void> throw_if_cancelled() {
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

Result<Ok, std::string> init_http_client_library() {
  // A function-local static runs once even when several threads arrive together.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  // The code is kept for the life of the process, so a failed initialisation is reported again on
  // later calls, not retried.
  if (code != CURLE_OK) return unexpected(std::string(curl_easy_strerror(code)));
  return Ok{};
}

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(ClientOptions options) {
  if (auto initialised = init_http_client_library(); !initialised) {
    return unexpected(std::move(initialised).error());
  }
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  if ((version->features & CURL_VERSION_SSL) == 0) {
    return unexpected(std::string("libcurl was built without TLS support"));
  }
  // Zero passes this check; send itself sets a zero request time-out when a stream has an idle
  // limit.
  for (const auto& [name, value] : {std::pair{"request time-out", options.request_timeout},
                                    std::pair{"connect time-out", options.connect_timeout},
                                    std::pair{"idle time-out", options.idle_timeout},
                                    std::pair{"keep-alive interval", options.keepalive_interval}}) {
    if (value.count() < 0) return unexpected(fmt::format("the {} must not be negative", name));
  }
  if (options.max_body_bytes == 0) {
    return unexpected(std::string("the largest body read whole must be positive"));
  }
  return std::make_shared<HttpClient>(Private{}, options, ProxyEnvironment::from_environment());
}

HttpClient::HttpClient(Private, ClientOptions options, ProxyEnvironment proxies)
    : options_(options), proxies_(std::move(proxies)) {}

awaitable<Result<OutboundResponse, HttpError>> HttpClient::send(OutboundRequest request) const {
  const auto executor = co_await asio::this_coro::executor;
  asio::io_context* context = io_context_of(executor);
  if (context == nullptr) {
    co_return unexpected(
        invalid_request(request.url, "the HTTP client runs only on an io_context"));
  }
  auto url = check_outbound_request(request, parsed_urls_);
  if (!url) co_return unexpected(std::move(url).error());
  // Copied now because the pooled path moves *url into its transfer, while the libcurl path below
  // still needs the flag.
  const bool is_http = url->is_http;
  // A stream's limits are raced here, above both transports; with an idle limit the transports
  // keep only their connect limit.
  const std::optional<StreamLimits> limits = request.stream_limits;
  // A copy for this request alone; options_ stays as it was for the others.
  ClientOptions options = options_;
  if (limits && limits->idle) options.request_timeout = std::chrono::seconds(0);
  std::optional<StreamLimits::Clock::time_point> head_end;
  // Fixed once for both transports. With an idle limit of 10 s and a redirect arriving after 4 s,
  // libcurl has 6 s left to produce its head, not a fresh 10 s.
  if (limits) head_end = limits->wait_end(StreamLimits::Clock::now());
  if (takes_pooled_connection(*url, request)) {
    auto transfer = std::make_unique<Http1Transfer>(Http1Pool::of(*context), options,
                                                    std::move(request), std::move(*url));
    auto head = co_await within(transfer->send(), head_end);
    // The result has two layers: the outer one is empty when head_end passed first, the inner one
    // holds the transport's own outcome. Dereferencing limits and head_end relies on within giving
    // up only when an end was set.
    if (!head) co_return unexpected(head_time_out(*limits, *head_end, transfer->url()));
    if (!*head) {
      co_await throw_if_cancelled();
      co_return unexpected(std::move(*head).error());
    }
    if (**head == Http1Transfer::Head::ready) {
      // The transfer, destroyed here, closes the connection (it never pools one whose status
      // may not end a request).
      if (!is_final_status(transfer->status())) {
        co_return unexpected(unusable_status_error(transfer->url(), transfer->status()));
      }
      // Status and headers are read into locals first: as call arguments they could be evaluated
      // after transfer had been moved from.
      const unsigned status = transfer->status();
      Headers headers = transfer->take_headers();
      co_return final_answer(status, std::move(headers), std::move(transfer), limits);
    }
    // A redirect: libcurl follows it, starting from the same request.
    request = transfer->take_request();
  }
  // Reached with the request untouched when the pool was not taken, or with the one handed back by
  // the pooled transfer, which has been destroyed by now.
  auto transfer = CurlTransfer::create(CurlMulti::of(*context), options,
                                       proxies_.upper_case_http_proxy, std::move(request), is_http);
  if (!transfer) co_return unexpected(std::move(transfer).error());
  if (auto started = (*transfer)->start(); !started) {
    co_return unexpected(std::move(started).error());
  }
  auto head = co_await within((*transfer)->wait_head(), head_end);
  if (!head) co_return unexpected(head_time_out(*limits, *head_end, (*transfer)->url()));
  if (!*head) {
    co_await throw_if_cancelled();
    co_return unexpected(std::move(*head).error());
  }
  // libcurl was stopped at the end of such a head, so it closes the connection.
  if (!is_final_status((*transfer)->status())) {
    co_return unexpected(unusable_status_error((*transfer)->url(), (*transfer)->status()));
  }
  const unsigned status = (*transfer)->status();
  Headers headers = (*transfer)->take_headers();
  co_return final_answer(status, std::move(headers), std::move(*transfer), limits);
}

// Chooses the transport for send. URLs with credentials and hosts reached through a proxy go to
// libcurl, as does a request with one of the listed fields in any letter case, so "Expect" and
// "expect" both count.
bool HttpClient::takes_pooled_connection(const OutboundUrl& url,
                                         const OutboundRequest& request) const {
  if (url.has_credentials || !proxies_.is_direct(url.host, url.is_http)) return false;
  // Fields that frame the message or manage the connection belong to the pooled transport;
  // a request that sets one itself goes as libcurl sends it.
  for (const auto& header : request.headers) {
    for (std::string_view owned :
         {"content-length", "transfer-encoding", "connection", "expect", "upgrade", "te"}) {
      if (equals_ignoring_case(header.name, owned)) return false;
    }
  }
  return true;
}

// Gives the earlier of the idle end, counted from now, and the fixed deadline. At now = 100 s with
// idle 30 s and a deadline at 120 s, the result is min(130, 120) = 120 s. With neither limit set
// it stays at the clock's maximum.
StreamLimits::Clock::time_point StreamLimits::wait_end(Clock::time_point now) const {
  auto end = Clock::time_point::max();
  if (idle) end = now + *idle;
  if (deadline) end = std::min(end, *deadline);
  return end;
}

// Leaves source_ null, which the methods below treat as an empty body.
ResponseBody::ResponseBody() = default;
ResponseBody::ResponseBody(std::unique_ptr<BodySource> source) : source_(std::move(source)) {}
ResponseBody::ResponseBody(ResponseBody&&) noexcept = default;
ResponseBody& ResponseBody::operator=(ResponseBody&&) noexcept = default;
ResponseBody::~ResponseBody() = default;

// Without a source there is nothing to wait for, as next() then answers at once.
bool ResponseBody::ready() { return !source_ || source_->ready(); }

// Plain functions, not coroutines: the source's own frame is the only one of a chunk.
awaitable<Result<std::optional<std::string>, HttpError>> ResponseBody::next() {
  if (source_) return source_->next_chunk();
  // An empty optional inside a successful result marks the end of the body, which differs from an
  // error.
  return ready_awaitable<Result<std::optional<std::string>, HttpError>>(
      std::optional<std::string>());
}

awaitable<Result<std::string, HttpError>> ResponseBody::read_all() {
  if (source_) return source_->read_all();
  // An empty body read whole is a success with an empty string.
  return ready_awaitable<Result<std::string, HttpError>>(std::string());
}

}  // namespace tollgard::net
