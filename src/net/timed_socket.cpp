#include "net/timed_socket.hpp"

namespace tollgard::net {

TimedSocket::State::State(Socket s)
    : socket(std::move(s)),
      timer(*socket.get_executor().target<boost::asio::io_context::executor_type>()) {}

TimedSocket::TimedSocket(Socket socket) : state_(std::make_shared<State>(std::move(socket))) {}

TimedSocket::~TimedSocket() {
  if (state_) state_->timer.cancel();
}

void TimedSocket::expires_after(Clock::duration timeout) {
  State& state = *state_;
  state.deadline = Clock::now() + timeout;
  // A later deadline than the one the timer waits for is met when the timer fires; only an
  // earlier one needs the timer moved.
  if (state.deadline < state.armed) arm(state_);
}

void TimedSocket::expires_never() { state_->deadline = Clock::time_point::max(); }

TimedSocket::Socket TimedSocket::release_socket() {
  state_->deadline = Clock::time_point::max();
  state_->timer.cancel();
  return std::move(state_->socket);
}

void TimedSocket::arm(const std::shared_ptr<State>& state) {
  state->armed = state->deadline;
  // Replaces any wait in progress; that one completes as cancelled and does nothing.
  state->timer.expires_at(state->deadline);
  state->timer.async_wait(
      [weak = std::weak_ptr<State>(state)](const boost::system::error_code& ec) {
        if (ec) return;
        const auto state = weak.lock();
        if (!state) return;
        state->armed = Clock::time_point::max();
        if (state->deadline == Clock::time_point::max()) return;
        if (Clock::now() < state->deadline) {
          arm(state);
          return;
        }
        state->deadline = Clock::time_point::max();
        boost::system::error_code ignored;
        state->socket.close(ignored);
      });
}

}  // namespace tollgard::net
