#pragma once
// The keep-alive HTTP/1.1 connections of one io_context to upstreams, plain or over TLS, keyed
// by scheme, host and port (and, over TLS, the certificate bundle that verified them). Each
// io_context has its own pool (see Http1PoolService), so a worker never waits for a lock another
// worker holds; the mutex only makes a context run by several threads safe, and is uncontended
// otherwise.
//
// A connection belongs to the transfer that uses it, or to the pool while idle. Only a
// connection whose last answer was read whole, and which the upstream keeps open, comes back.
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/no_throw.hpp"
#include "net/transfer_at_once.hpp"
#include "net/upstream_tls.hpp"

namespace tollgard::net {

class Http1Pool {
 public:
  using Executor = boost::asio::io_context::executor_type;
  using Clock = std::chrono::steady_clock;

  // One connection to an upstream, with what outlives a single request on it.
  struct Connection {
    // On the io_context's own executor type: smaller, and so is each wait on it, which counts
    // when thousands of streams wait on their upstreams.
    using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
    using TlsStream = boost::asio::ssl::stream<Socket&>;

    explicit Connection(const Executor& executor) : socket(executor), deadline(executor) {}

    // Reads and writes over TLS once it is set up, over the socket otherwise.
    template <class MutableBuffers>
    auto read_some(const MutableBuffers& buffers) {
      return tls ? tls->async_read_some(buffers, kNoThrow)
                 : socket.async_read_some(buffers, kNoThrow);
    }
    template <class ConstBuffers>
    auto write(const ConstBuffers& buffers) {
      return tls ? boost::asio::async_write(*tls, buffers, TransferAtOnce{}, kNoThrow)
                 : boost::asio::async_write(socket, buffers, TransferAtOnce{}, kNoThrow);
    }

    Socket socket;
    // Over TLS: the session on the socket above, and the trust that verifies it (set before the
    // handshake), under which its session is kept for the next connection to resume
    // (session_kept once it was).
    // Held apart (360 bytes) so that a plain connection does not carry its room.
    std::unique_ptr<TlsStream> tls;
    std::shared_ptr<TlsTrust> trust;
    bool session_kept = false;
    // Resolves a host name while the connection is made; the deadline cancels it.
    std::unique_ptr<boost::asio::ip::tcp::resolver> resolver;
    // The time limit of the request in flight. Its handler closes the socket; every arming and
    // disarming bumps deadline_id, so a handler that fires for an earlier request does nothing.
    boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, Executor> deadline;
    std::uint64_t deadline_id = 0;
    bool timed_out = false;
    boost::beast::flat_buffer buffer;  // read from the socket, not yet parsed
    unsigned requests = 0;             // sent on this connection, the one in flight included
    Clock::time_point idle_since{};
  };

  // The most idle connections kept per host and port; more are closed as they come back.
  static constexpr std::size_t kMaxIdlePerHost = 256;

  // The pool of this io_context, created on first use and stopped when the context shuts down.
  static std::shared_ptr<Http1Pool> of(boost::asio::io_context& context);

  explicit Http1Pool(Executor executor) : executor_(std::move(executor)) {}

  const Executor& executor() const { return executor_; }
  UpstreamTls& tls() { return tls_; }

  // The most recently used idle connection to key, or null. Idle connections older than
  // idle_timeout are closed on the way (to every host: few hosts are ever in the pool).
  std::shared_ptr<Connection> take(const std::string& key, std::chrono::seconds idle_timeout);
  // Takes back a connection whose answer was read whole and that may carry the next request.
  void give_back(const std::string& key, std::shared_ptr<Connection> connection);
  // Closes the connections to key that have been idle since `since` or longer: one that
  // became idle then was found closed by the upstream.
  void drop_idle(const std::string& key, Clock::time_point since);
  // Closes every idle connection; from now on nothing is taken back.
  void stop();

 private:
  Executor executor_;
  UpstreamTls tls_;
  std::mutex mutex_;
  // Per key, oldest first: connections are taken from the back, pruned from the front.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>> idle_;
  bool stopped_ = false;
};

// Holds the pool of one io_context and closes its connections when the context shuts down.
class Http1PoolService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit Http1PoolService(boost::asio::io_context& context);
  const std::shared_ptr<Http1Pool>& pool() const { return pool_; }

 private:
  void shutdown() override;

  std::shared_ptr<Http1Pool> pool_;
};

}  // namespace tollgard::net
