#pragma once
// The state new requests start with. A reload replaces it as a whole (the configuration with
// everything derived from it); a request takes it once, when it arrives, and keeps that one to
// its end, so that it never sees half of one configuration and half of another. Taking it is
// one atomic load: no lock that every worker shares.
#include <atomic>
#include <memory>

#include "server/app_state.hpp"

namespace tollgard::server {

class CurrentState {
 public:
  explicit CurrentState(std::shared_ptr<const AppState> state) : state_(std::move(state)) {}

  std::shared_ptr<const AppState> get() const { return state_.load(std::memory_order_acquire); }
  void set(std::shared_ptr<const AppState> state) {
    state_.store(std::move(state), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const AppState>> state_;
};

}  // namespace tollgard::server
