#pragma once
// An operation raced against a point in time: what the outbound client's stream limits are
// made of (see StreamLimits in http_client.hpp).
#include <chrono>
#include <optional>
#include <utility>

#include "net/http_message.hpp"

namespace tollgard::net {

// Runs `operation` until it completes or `end` passes. False when `end` passed first: the
// operation was then ended by terminal cancellation, and has completed (or thrown, which is
// discarded) before this returns, so whatever it refers to may be released. When the caller is
// cancelled, the cancellation passes to the operation, whose own outcome counts.
awaitable<bool> finishes_before(awaitable<void> operation,
                                std::chrono::steady_clock::time_point end);

// Awaits `operation` and keeps what it gave in `*out`, which must outlive the call: the form of
// an operation with a result that finishes_before takes.
template <class T>
awaitable<void> store_into(awaitable<T> operation, std::optional<T>* out) {
  out->emplace(co_await std::move(operation));
}

// What `operation` gave, or nothing when `end` passed first (see finishes_before). Without an
// end it is simply awaited.
template <class T>
awaitable<std::optional<T>> within(awaitable<T> operation,
                                   std::optional<std::chrono::steady_clock::time_point> end) {
  std::optional<T> outcome;
  if (!end) {
    outcome.emplace(co_await std::move(operation));
  } else if (!co_await finishes_before(store_into(std::move(operation), &outcome), *end)) {
    outcome.reset();  // what the cancelled operation gave is not wanted
  }
  co_return outcome;
}

}  // namespace tollgard::net
