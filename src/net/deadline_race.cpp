#include "net/deadline_race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace tollgard::net {

namespace asio = boost::asio;

awaitable<bool> finishes_before(awaitable<void> operation,
                                std::chrono::steady_clock::time_point end) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, end);
  // The group completes once both have: the loser is cancelled and awaited.
  auto [order, thrown, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(operation), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(asio::cancellation_type::terminal),
                      asio::use_awaitable);
  // A timer that was cancelled (the operation finished, or the caller was cancelled) did not
  // expire.
  const bool expired = order[0] == 1 && !timer_error;
  if (!expired && thrown) std::rethrow_exception(thrown);
  co_return !expired;
}

}  // namespace tollgard::net
