#pragma once
// One libcurl multi handle per io_context, driven by that context through libcurl's socket and
// timer callbacks. libcurl owns its sockets: each is wrapped in a stream_descriptor only to wait
// on it, and released (never closed) when libcurl stops watching it.
//
// Locking: every call into the multi handle, and every call into an easy handle attached to it,
// is made with mutex() held. libcurl's callbacks run inside those calls, so they touch the
// state without locking again. Completions of waiting coroutines are always posted, never run
// inline, so no foreign code runs under the lock. Normally one thread runs the io_context and
// the lock is uncontended; it makes the client safe on a context run by several threads too.
#include <curl/curl.h>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tollgard::net {

class CurlTransfer;
struct CurlTransferWaiter;

class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // The multi of this io_context, created on first use and stopped when the context shuts down.
  static std::shared_ptr<CurlMulti> of(boost::asio::io_context& context);

  explicit CurlMulti(Executor executor);
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  std::mutex& mutex() { return mutex_; }
  const Executor& executor() const { return executor_; }

  // The members below expect mutex() held.

  // Attaches the transfer's easy handle; the transfer is told when it is done.
  CURLMcode add(CurlTransfer& transfer);
  // Detaches a transfer before its end: its connection is closed, no completion follows.
  void remove(CurlTransfer& transfer);
  // True once the io_context has shut down: nothing is driven any more.
  bool stopped() const { return stopped_; }

  // Called by the io_context's shutdown: detaches every transfer (they end as aborted) and
  // lets go of every socket and timer. Returns the coroutines that were waiting, for the
  // caller to destroy once the lock is released.
  std::vector<CurlTransferWaiter> stop();

 private:
  struct Watch;

  CURLM* handle();
  void drive(curl_socket_t socket, int events);
  void finish_done_transfers();
  void watch(curl_socket_t socket, int what);
  void forget(curl_socket_t socket);
  void arm(const std::shared_ptr<Watch>& watch, int direction);
  void on_ready(const std::shared_ptr<Watch>& watch, int direction,
                boost::system::error_code error);
  void set_timer(long timeout_ms);

  static int socket_callback(CURL* easy, curl_socket_t socket, int what, void* self, void*);
  static int timer_callback(CURLM* multi, long timeout_ms, void* self);

  Executor executor_;
  std::mutex mutex_;
  CURLM* handle_ = nullptr;
  // The TLS sessions of this multi's connections. Each transfer has an easy handle of its own,
  // whose own session cache would end with it; shared here, a new connection to an upstream
  // resumes a session instead of making a full handshake. Used only under mutex_ (attached in
  // add(), and every easy call is made under the lock), so it needs no lock of its own. Outlives
  // every easy handle: transfers hold the multi.
  CURLSH* sessions_ = nullptr;
  std::optional<boost::asio::steady_timer> timer_;
  bool timer_armed_ = false;  // a wait on timer_ is pending
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_set<CurlTransfer*> attached_;
  // The most transfers ever attached at once: the size of the connection pool.
  std::size_t peak_attached_ = 0;
  bool stopped_ = false;
};

// Holds the multi of one io_context and stops it when the context shuts down.
class CurlMultiService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit CurlMultiService(boost::asio::io_context& context);
  const std::shared_ptr<CurlMulti>& multi() const { return multi_; }

 private:
  void shutdown() override;

  std::shared_ptr<CurlMulti> multi_;
};

}  // namespace tollgard::net
