#pragma once
// A TCP socket with a deadline that can be moved cheaply. A connection sets a new deadline
// before almost every read and write, and a timer re-armed each time costs a timer-queue
// update, usually a system call, and a cancelled wait that runs through the event loop. Here
// setting a deadline only stores a time: the one timer is armed for the earliest deadline it
// may have to meet, and when it fires it either closes the socket (the deadline has passed)
// or waits again for the deadline that is current by then.
//
// A deadline applies whether or not an operation is pending: when it passes, the socket is
// closed and every pending and later operation fails. Whoever waits on something other than
// this socket (a handler, an upstream) clears the deadline with expires_never() first.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <utility>

namespace tollgard::net {

class TimedSocket {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using executor_type = Socket::executor_type;
  using Clock = std::chrono::steady_clock;

  // `socket` belongs to an io_context, as every socket the server accepts does.
  explicit TimedSocket(Socket socket);
  ~TimedSocket();
  TimedSocket(const TimedSocket&) = delete;
  TimedSocket& operator=(const TimedSocket&) = delete;
  // Moved with its deadline and the timer that keeps it; the moved-from object holds nothing.
  TimedSocket(TimedSocket&&) noexcept = default;
  TimedSocket& operator=(TimedSocket&&) = delete;

  executor_type get_executor() { return state_->socket.get_executor(); }
  Socket& socket() { return state_->socket; }

  void expires_after(Clock::duration timeout);
  void expires_never();
  // Gives the socket away, without a deadline; this object is then closed for good.
  Socket release_socket();

  // Asynchronous read and write streams, so that composed operations (async_write, Beast's
  // HTTP reads) take this object as they take a socket.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return state_->socket.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return state_->socket.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  struct State {
    explicit State(Socket s);
    Socket socket;
    // On the io_context's own executor type rather than a polymorphic one: this, and each
    // wait on it, is then smaller by the polymorphic executor's 56 bytes, which counts for
    // idle connections, of which a gateway may hold many.
    boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>,
                                      boost::asio::io_context::executor_type>
        timer;
    Clock::time_point deadline = Clock::time_point::max();
    // When the timer fires; max while it is not waiting.
    Clock::time_point armed = Clock::time_point::max();
  };
  // Shared with the timer's handler, which may run after this object is gone.
  static void arm(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace tollgard::net
