#include "net/curl_transfer.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>

#include "net/check_outbound_request.hpp"
#include "net/curl_multi.hpp"
#include "net/transfer_error.hpp"
#include "net/upstream_answer.hpp"
#include "util/ascii_case.hpp"

namespace tollgard::net {

namespace asio = boost::asio;

namespace {

// How many body bytes may wait for the reader before the transfer is paused: the most libcurl
// hands over in one write (16 KiB). A write that arrives while this much waits is held back by
// libcurl.
constexpr std::size_t kBufferLimit = CURL_MAX_WRITE_SIZE;
constexpr long kMaxRedirects = 10;
// libcurl's receive buffer, held by every transfer for its whole life. Its default of 16 KiB is
// the largest single cost of an open event stream (whose events are a few hundred bytes each);
// one page, as nginx reads a proxied answer by default, still takes a typical completion in one
// or two reads. Measured: 29 KB of resident memory per open stream with 16 KiB, 26.5 KB with
// this size.
constexpr long kReceiveBufferBytes = 4 * 1024;

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// "HTTP/1.1 200 OK", "HTTP/2 200": the three digits after the first blank.
unsigned parse_status(std::string_view line) {
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) return 0;
  unsigned status = 0;
  for (std::size_t i = blank + 1; i < line.size() && i < blank + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + static_cast<unsigned>(line[i] - '0');
  }
  return status;
}

// The server's certificate was refused, or the bundle that verifies it could not be used.
bool is_verification_failure(CURLcode code) {
  return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE;
}

bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::unique_ptr<CurlTransfer>, HttpError> CurlTransfer::create(
    std::shared_ptr<CurlMulti> multi, const ClientOptions& options,
    const std::optional<std::string>& upper_case_http_proxy, OutboundRequest request,
    bool is_http) {
  auto transfer = std::make_unique<CurlTransfer>(Private{}, std::move(multi), std::move(request),
                                                 options.max_body_bytes);
  if (auto configured = transfer->configure(options, upper_case_http_proxy, is_http); !configured) {
    return unexpected(std::move(configured).error());
  }
  return transfer;
}

CurlTransfer::CurlTransfer(Private, std::shared_ptr<CurlMulti> multi, OutboundRequest request,
                           std::uint64_t max_body_bytes)
    : multi_(std::move(multi)),
      easy_(curl_easy_init()),
      request_(std::move(request)),
      max_body_bytes_(max_body_bytes) {}

CurlTransfer::~CurlTransfer() {
  std::optional<Waiter> waiter;  // normally empty; destroyed after the lock is released
  {
    std::lock_guard lock(multi_->mutex());
    multi_->remove(*this);
    waiter.swap(waiter_);
    if (easy_) curl_easy_cleanup(easy_);
  }
  curl_slist_free_all(header_list_);
}

Result<Ok, HttpError> CurlTransfer::configure(
    const ClientOptions& options, const std::optional<std::string>& upper_case_http_proxy,
    bool is_http) {
  if (!easy_) return unexpected(invalid_request(request_.url, "out of memory"));
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy_, option, value);
  };
  auto milliseconds = [](std::chrono::seconds s) { return static_cast<long>(s.count() * 1000); };

  set(CURLOPT_URL, request_.url.c_str());
  set(CURLOPT_PRIVATE, this);
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HEADERFUNCTION, &CurlTransfer::header_callback);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &CurlTransfer::write_callback);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  // HTTP/1.1 over TLS too, even where the upstream offers HTTP/2: against nginx offering it,
  // libcurl 7.88 failed about 0.3 % of concurrent requests with "Stream error in the HTTP/2
  // framing layer", and multiplexing saved no CPU per request (bench/load/chat_run.sh, the
  // small_tls and stream_tls cases with STATIC_TLS_H2=1). Kept connections and TLS sessions
  // give the saving instead.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The proxy's answer to CONNECT is not the upstream's head.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_TIMEOUT_MS, milliseconds(options.request_timeout));
  set(CURLOPT_CONNECTTIMEOUT_MS, milliseconds(options.connect_timeout));
  // libcurl keeps a connection while its idle time in whole seconds is not above the limit,
  // that is for up to limit + 1 seconds; one less gives the configured idle time.
  set(CURLOPT_MAXAGE_CONN,
      static_cast<long>(std::max<std::int64_t>(options.idle_timeout.count() - 1, 0)));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.keepalive_interval.count()));
  set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.keepalive_interval.count()));
  set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  if (const auto& ca_file = request_.ca_file ? request_.ca_file : options.ca_file) {
    set(CURLOPT_CAINFO, ca_file->c_str());
    // The bundle replaces the system store: libcurl's default directory of certificates would
    // otherwise still be searched.
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    // libcurl keeps a parsed bundle for a day, by path; read anew for each new connection, a
    // bundle rewritten in place (with or without a reload) applies to the next connection.
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  if (is_http && upper_case_http_proxy) {
    // libcurl still applies no_proxy / NO_PROXY to an explicitly given proxy.
    set(CURLOPT_PROXY, upper_case_http_proxy->c_str());
  }

  const bool sends_body = request_.sends_body();
  if (request_.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (!sends_body) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    set(CURLOPT_POSTFIELDS, request_.body.data());
    if (request_.method != "POST") set(CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  }
  if (code != CURLE_OK) return unexpected(invalid_request(request_.url, curl_easy_strerror(code)));

  auto append = [&](const std::string& line) {
    curl_slist* list = curl_slist_append(header_list_, line.c_str());
    if (list) header_list_ = list;
    return list != nullptr;
  };
  bool appended = true;
  for (const auto& header : request_.headers) {
    // "name:" would remove the header; "name;" sends it with an empty value.
    appended = appended &&
               append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // libcurl would otherwise label a body as a form, which the caller did not say.
  const bool has_content_type =
      std::any_of(request_.headers.begin(), request_.headers.end(),
                  [](const Header& h) { return equals_ignoring_case(h.name, "content-type"); });
  if (sends_body && !has_content_type) appended = appended && append("Content-Type:");
  // No waiting for "100 Continue" before a large body.
  appended = appended && append("Expect:");
  if (!appended) return unexpected(invalid_request(request_.url, "out of memory"));
  set(CURLOPT_HTTPHEADER, header_list_);
  if (code != CURLE_OK) return unexpected(invalid_request(request_.url, curl_easy_strerror(code)));
  return Ok{};
}

Result<Ok, HttpError> CurlTransfer::start() {
  std::lock_guard lock(multi_->mutex());
  const CURLMcode code = multi_->add(*this);
  if (code == CURLM_OK) return Ok{};
  HttpError error = transfer_error(HttpError::Kind::request, request_.url, false);
  error.causes.push_back(curl_multi_strerror(code));
  return unexpected(std::move(error));
}

awaitable<Result<Ok, HttpError>> CurlTransfer::wait_head() {
  for (;;) {
    std::optional<Result<Ok, HttpError>> outcome;
    {
      std::lock_guard lock(multi_->mutex());
      signalled_ = false;
      if (head_ready_) {
        outcome.emplace(Ok{});
      } else if (done_) {
        outcome.emplace(unexpected(error()));
      }
    }
    if (outcome) co_return std::move(*outcome);
    co_await wait();
  }
}

awaitable<Result<std::optional<std::string>, HttpError>> CurlTransfer::next_chunk() {
  for (;;) {
    std::optional<Result<std::optional<std::string>, HttpError>> outcome;
    {
      std::lock_guard lock(multi_->mutex());
      signalled_ = false;
      if (!buffer_.empty()) {
        std::string chunk;
        chunk.swap(buffer_);
        // libcurl hands over what it held back right inside this call (the write callback
        // re-enters), into the buffer just emptied.
        resume_if_paused();
        outcome.emplace(std::optional<std::string>(std::move(chunk)));
      } else if (done_) {
        if (result_ == CURLE_OK) {
          outcome.emplace(std::optional<std::string>());
        } else {
          outcome.emplace(unexpected(error()));
        }
      }
    }
    if (outcome) co_return std::move(*outcome);
    co_await wait();
  }
}

awaitable<Result<std::string, HttpError>> CurlTransfer::read_all() {
  {
    std::lock_guard lock(multi_->mutex());
    unbounded_ = true;
    curl_off_t declared = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (!done_ && declared > 0 && static_cast<std::uint64_t>(declared) > max_body_bytes_) {
      // Declared too large: nothing more is read.
      too_large_ = true;
      stop(CURLE_FILESIZE_EXCEEDED);
    } else if (body_received_ > max_body_bytes_) {
      too_large_ = true;
      stop(CURLE_FILESIZE_EXCEEDED);
    }
    resume_if_paused();
  }
  std::string body;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return unexpected(std::move(chunk).error());
    if (!*chunk) co_return body;
    if (body.empty()) {
      body = std::move(**chunk);
    } else if (!append_within(body, **chunk, max_body_bytes_)) {
      co_return unexpected(body_too_large_error(request_.url, max_body_bytes_));
    }
  }
}

awaitable<void> CurlTransfer::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        Waiter waiter{asio::get_associated_executor(handler), std::move(handler)};
        std::lock_guard lock(multi_->mutex());
        if (signalled_) {
          signalled_ = false;
          resume(std::move(waiter));
          return;
        }
        // The slot is the coroutine's: emitted on its thread, and cleared by asio when the
        // coroutine resumes, before the transfer (owned by its frame) can be destroyed.
        if (slot.is_connected()) {
          slot.assign([this](asio::cancellation_type type) {
            if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) {
              cancel();
            }
          });
        }
        waiter_.emplace(std::move(waiter));
      },
      asio::use_awaitable);
}

void CurlTransfer::cancel() {
  std::lock_guard lock(multi_->mutex());
  if (!done_) {
    cancelled_ = true;
    stop(CURLE_ABORTED_BY_CALLBACK);
  }
  signal();
}

void CurlTransfer::stop(CURLcode result) {
  multi_->remove(*this);
  done_ = true;
  result_ = result;
  buffer_.clear();
  paused_ = false;
}

void CurlTransfer::signal() {
  if (!waiter_) {
    signalled_ = true;
    return;
  }
  Waiter waiter = std::move(*waiter_);
  waiter_.reset();
  resume(std::move(waiter));
}

void CurlTransfer::resume(Waiter waiter) {
  // Posted to the waiter's own executor, never run here: the lock is held and libcurl may be
  // on the stack.
  asio::post(waiter.executor,
             [handler = std::move(waiter.handler)]() mutable { std::move(handler)(); });
}

void CurlTransfer::resume_if_paused() {
  if (!paused_ || done_ || !attached_ || multi_->stopped()) return;
  paused_ = false;
  curl_easy_pause(easy_, CURLPAUSE_CONT);
}

void CurlTransfer::finish(CURLcode result) {
  done_ = true;
  result_ = result;
  if (result == CURLE_OK && !head_ready_) {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    status_ = static_cast<unsigned>(status);
    head_ready_ = true;
  }
  signal();
}

std::optional<CurlTransfer::Waiter> CurlTransfer::abandon() {
  done_ = true;
  result_ = CURLE_ABORTED_BY_CALLBACK;
  std::optional<Waiter> waiter;
  waiter.swap(waiter_);
  return waiter;
}

HttpError CurlTransfer::error() const {
  if (too_large_) return body_too_large_error(request_.url, max_body_bytes_);
  const bool timeout = result_ == CURLE_OPERATION_TIMEDOUT;
  // Both time limits end in the same code. The connect limit can only expire before the
  // transfer proper began, so whether it began tells them apart; the whole-request limit
  // expiring that early also means the connection was never established. (The connect time
  // cannot tell: it reads zero for a transfer on a reused connection.)
  curl_off_t began_after = 0;
  curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &began_after);
  const bool established = began_after > 0;
  HttpError::Kind kind = HttpError::Kind::request;
  if (head_ready_) {
    kind = result_ == CURLE_BAD_CONTENT_ENCODING ? HttpError::Kind::decode : HttpError::Kind::body;
  } else if (is_connect_failure(result_) || (timeout && !established)) {
    kind = HttpError::Kind::connect;
  } else if (timeout) {
    kind = HttpError::Kind::timeout;
  } else if (result_ == CURLE_TOO_MANY_REDIRECTS) {
    kind = HttpError::Kind::redirect;
  }
  const std::string detail = cancelled_                 ? std::string(kCancelledByCaller)
                             : error_buffer_[0] != '\0' ? std::string(error_buffer_)
                                                        : std::string(curl_easy_strerror(result_));
  if (!cancelled_ && is_verification_failure(result_)) {
    return certificate_refused(request_.url, detail);
  }
  HttpError error = transfer_error(kind, request_.url, timeout);
  error.causes.push_back(detail);
  if (error.connect && !error.timeout) {
    long os_error = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_error);
    if (os_error != 0) {
      std::string text = std::system_category().message(static_cast<int>(os_error));
      if (!std::string_view(detail).ends_with(text)) error.causes.push_back(std::move(text));
    }
  }
  return error;
}

bool CurlTransfer::on_header_line(std::string_view line) {
  if (head_ready_) return true;  // trailers after a chunked body
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Each response (an interim 1xx, a redirect that is followed) starts afresh.
    headers_.clear();
    status_ = parse_status(line);
    return true;
  }
  if (line.empty()) {
    if (head_is_final()) {
      head_ready_ = true;
      signal();
      // libcurl would take a 101 for a switch of protocols and relay the connection's bytes
      // until the time limit, a 102 for an interim head, and reuse the connection after a 999.
      // Failing the transfer here makes it close the connection; the client refuses the head.
      return is_final_status(status_);
    }
    return true;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous value.
    if (!headers_.empty()) {
      headers_.back().value += ' ';
      headers_.back().value += trim(line);
    }
    return true;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  headers_.push_back(
      {to_lower_ascii(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return true;
}

bool CurlTransfer::head_is_final() const {
  // libcurl follows the redirect itself; a redirect it cannot follow fails the transfer.
  return !is_skipped_interim(status_) && !is_followed_redirect(status_, headers_);
}

std::size_t CurlTransfer::on_body_bytes(const char* data, std::size_t size) {
  head_ready_ = true;  // body bytes follow the final head
  if (!unbounded_ && !buffer_.empty() && buffer_.size() + size > kBufferLimit) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  body_received_ += size;
  if (unbounded_ && body_received_ > max_body_bytes_) {
    // A short count fails the transfer, and libcurl closes its connection.
    too_large_ = true;
    return 0;
  }
  buffer_.append(data, size);
  signal();
  return size;
}

std::size_t CurlTransfer::header_callback(char* data, std::size_t size, std::size_t count,
                                          void* self) {
  const bool go_on =
      static_cast<CurlTransfer*>(self)->on_header_line(std::string_view(data, size * count));
  return go_on ? size * count : 0;
}

std::size_t CurlTransfer::write_callback(char* data, std::size_t size, std::size_t count,
                                         void* self) {
  return static_cast<CurlTransfer*>(self)->on_body_bytes(data, size * count);
}

}  // namespace tollgard::net
