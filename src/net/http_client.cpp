#include "net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <utility>

#include "net/curl_multi.hpp"
#include "net/curl_transfer.hpp"
#include "net/redact_url.hpp"

namespace tollgard::net {

namespace asio = boost::asio;

namespace {

// libcurl reads http_proxy only in lower case (upper case is a guard for CGI programs, which
// the gateway is not); HTTP_PROXY counts when http_proxy is unset.
std::optional<std::string> upper_case_http_proxy() {
  if (std::getenv("http_proxy") != nullptr) return std::nullopt;
  const char* value = std::getenv("HTTP_PROXY");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The io_context behind a coroutine's executor: a plain or work-tracking io_context executor,
// or a strand of one. Null for executors of other execution contexts.
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  using Tracked =
      decltype(asio::require(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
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

}  // namespace

Result<Ok, std::string> init_http_client_library() {
  // A function-local static runs once even when several threads arrive together.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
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
  for (const auto& [name, value] : {std::pair{"request time-out", options.request_timeout},
                                    std::pair{"connect time-out", options.connect_timeout},
                                    std::pair{"idle time-out", options.idle_timeout},
                                    std::pair{"keep-alive interval", options.keepalive_interval}}) {
    if (value.count() < 0) return unexpected(fmt::format("the {} must not be negative", name));
  }
  return std::make_shared<HttpClient>(Private{}, options, upper_case_http_proxy());
}

HttpClient::HttpClient(Private, ClientOptions options,
                       std::optional<std::string> upper_case_http_proxy)
    : options_(options), upper_case_http_proxy_(std::move(upper_case_http_proxy)) {}

awaitable<Result<OutboundResponse, HttpError>> HttpClient::send(OutboundRequest request) const {
  const auto executor = co_await asio::this_coro::executor;
  asio::io_context* context = io_context_of(executor);
  if (context == nullptr) {
    HttpError error;
    error.kind = HttpError::Kind::builder;
    error.message = fmt::format("invalid request for url ({})", redact_url(request.url));
    error.causes.push_back("the HTTP client runs only on an io_context");
    co_return unexpected(std::move(error));
  }
  auto transfer = CurlTransfer::create(CurlMulti::of(*context), options_, upper_case_http_proxy_,
                                       std::move(request));
  if (!transfer) co_return unexpected(std::move(transfer).error());
  if (auto started = (*transfer)->start(); !started) {
    co_return unexpected(std::move(started).error());
  }
  if (auto head = co_await (*transfer)->wait_head(); !head) {
    co_return unexpected(std::move(head).error());
  }
  OutboundResponse response;
  response.status = (*transfer)->status();
  response.headers = (*transfer)->take_headers();
  response.body = ResponseBody(std::move(*transfer));
  co_return response;
}

ResponseBody::ResponseBody() = default;
ResponseBody::ResponseBody(std::unique_ptr<CurlTransfer> transfer)
    : transfer_(std::move(transfer)) {}
ResponseBody::ResponseBody(ResponseBody&&) noexcept = default;
ResponseBody& ResponseBody::operator=(ResponseBody&&) noexcept = default;
ResponseBody::~ResponseBody() = default;

awaitable<Result<std::optional<std::string>, HttpError>> ResponseBody::next() {
  if (!transfer_) co_return std::optional<std::string>();
  co_return co_await transfer_->next_chunk();
}

awaitable<Result<std::string, HttpError>> ResponseBody::read_all() {
  if (!transfer_) co_return std::string();
  co_return co_await transfer_->read_all();
}

}  // namespace tollgard::net
