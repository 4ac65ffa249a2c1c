#pragma once
// One outbound request on a libcurl easy handle: its options, the response head and body as
// they arrive, the pause that gives back-pressure, and the error classification.
//
// The state below the lock line is guarded by the multi's mutex (see curl_multi.hpp). The
// coroutine that owns the transfer waits for changes; libcurl's callbacks (run by the multi)
// make them and wake it by posting its completion.
#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/body_source.hpp"
#include "net/http_client.hpp"

namespace tollgard::net {

class CurlMulti;

// A coroutine waiting for a transfer to change, resumed on its own executor.
struct CurlTransferWaiter {
  boost::asio::any_io_executor executor;
  boost::asio::any_completion_handler<void()> handler;
};

class CurlTransfer final : public BodySource {
  struct Private {
    explicit Private() = default;
  };

 public:
  using Waiter = CurlTransferWaiter;

  // Prepares the easy handle for a request that passed check_outbound_request; nothing is
  // sent yet.
  static Result<std::unique_ptr<CurlTransfer>, HttpError> create(
      std::shared_ptr<CurlMulti> multi, const ClientOptions& options,
      const std::optional<std::string>& upper_case_http_proxy, OutboundRequest request,
      bool is_http);

  CurlTransfer(Private, std::shared_ptr<CurlMulti> multi, OutboundRequest request,
               std::uint64_t max_body_bytes);
  ~CurlTransfer() override;
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Hands the transfer to the multi: the request goes out.
  Result<Ok, HttpError> start();
  // Completes once the head of the final response is in, or the transfer failed before it.
  awaitable<Result<Ok, HttpError>> wait_head();
  // Valid after wait_head() succeeded.
  unsigned status() const { return status_; }
  Headers take_headers() { return std::move(headers_); }
  const std::string& url() const { return request_.url; }

  awaitable<Result<std::optional<std::string>, HttpError>> next_chunk() override;
  awaitable<Result<std::string, HttpError>> read_all() override;

 private:
  friend class CurlMulti;

  Result<Ok, HttpError> configure(const ClientOptions& options,
                                  const std::optional<std::string>& upper_case_http_proxy,
                                  bool is_http);
  // Waits for signal(). Terminal cancellation of the waiting coroutine abandons the transfer
  // (cancel()) and resumes it.
  awaitable<void> wait();
  void cancel();
  void signal();
  static void resume(Waiter waiter);
  void resume_if_paused();
  HttpError error() const;

  // False when the transfer must stop here: a head whose status may not end a request.
  bool on_header_line(std::string_view line);
  std::size_t on_body_bytes(const char* data, std::size_t size);
  bool head_is_final() const;
  static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self);

  // Called by the multi with the lock held.
  void finish(CURLcode result);
  std::optional<Waiter> abandon();
  // Detaches the transfer before its end (libcurl closes its connection) and fails it. Lock
  // held.
  void stop(CURLcode result);

  std::shared_ptr<CurlMulti> multi_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  OutboundRequest request_;  // libcurl reads the body in place, also when a redirect resends it
  std::uint64_t max_body_bytes_;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  // --- guarded by the multi's mutex ---
  bool attached_ = false;
  bool head_ready_ = false;
  unsigned status_ = 0;
  Headers headers_;
  std::string buffer_;               // body bytes received and not handed out yet
  bool paused_ = false;              // libcurl holds back the body until the buffer is taken
  bool unbounded_ = false;           // read_all: no pause, take everything as it comes
  std::uint64_t body_received_ = 0;  // body bytes libcurl handed over (and that were kept)
  bool too_large_ = false;           // read_all passed max_body_bytes_
  bool cancelled_ = false;           // the owner's coroutine was cancelled
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool signalled_ = false;  // a change the owner has not looked at yet
  std::optional<Waiter> waiter_;
};

}  // namespace tollgard::net
