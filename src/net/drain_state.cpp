/*
 * Runs the idle callback once draining has begun and the busy count was seen at zero; start() and
 * a release may both notice this, but the exchange under the mutex gives the callback to one.
 */
#include "net/drain_state.hpp"

#include <utility>

namespace tollgard::net {

bool DrainState::start(std::function<void()> on_idle) {
  {
    std::lock_guard lock(mutex_);
    if (draining_.load(std::memory_order_seq_cst)) return false;
    on_idle_ = std::move(on_idle);
    draining_.store(true, std::memory_order_seq_cst);
  }
  if (busy_.load(std::memory_order_seq_cst) == 0) notify_idle();
  return true;
}

void DrainState::release() {
  if (busy_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      draining_.load(std::memory_order_seq_cst)) {
    notify_idle();
  }
}

void DrainState::notify_idle() {
  std::function<void()> on_idle;
  {
    std::lock_guard lock(mutex_);
    on_idle = std::exchange(on_idle_, nullptr);
  }
  // Called with the mutex released, so the callback may itself call start() without deadlocking.
  if (on_idle) on_idle();
}

}  // namespace tollgard::net
