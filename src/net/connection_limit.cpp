/*
 * Counts open connections through move-only slots that share ownership of the counter, so it
 * outlives each slot still held.
 */
#include "net/connection_limit.hpp"

#include <utility>

namespace tollgard::net {

ConnectionLimit::Slot::Slot(Slot&& other) noexcept : owner_(std::move(other.owner_)) {}

ConnectionLimit::Slot& ConnectionLimit::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void ConnectionLimit::Slot::release() {
  // Emptying owner_ first makes a second release find null and do nothing.
  if (auto owner = std::exchange(owner_, nullptr)) owner->give_back();
}

ConnectionLimit::ConnectionLimit(std::size_t limit, std::function<void()> on_room)
    : limit_(limit), on_room_(std::move(on_room)) {}

ConnectionLimit::Slot ConnectionLimit::take() {
  open_.fetch_add(1, std::memory_order_relaxed);
  return Slot(shared_from_this());
}

void ConnectionLimit::give_back() {
  // The count before the decrement decides: with limit 2, going from 2 to 1 calls on_room_, from 1
  // to 0 does not.
  const std::size_t before = open_.fetch_sub(1, std::memory_order_relaxed);
  if (before >= limit_ && !silenced_.load() && on_room_) on_room_();
}

}  // namespace tollgard::net
