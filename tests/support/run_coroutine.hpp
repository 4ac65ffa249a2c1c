#pragma once
// Runs a test's coroutine, or one operation, to its end on a given io_context.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <stdexcept>

namespace tollgard::test {

// Runs the context until the coroutine is done, then rethrows what it threw (gtest assertion
// failures inside it are recorded as usual). Work the coroutine left behind (an unfinished
// transfer, say) stays queued on the context for the next run.
inline void run_coroutine(boost::asio::io_context& context,
                          boost::asio::awaitable<void> coroutine) {
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(context, std::move(coroutine), [&](std::exception_ptr thrown) {
    failure = thrown;
    done = true;
    context.stop();
  });
  context.restart();
  context.run();
  context.restart();
  if (!done) throw std::logic_error("the io_context ran out of work before the coroutine ended");
  if (failure) std::rethrow_exception(failure);
}

// Runs one awaitable operation to its end on the context and returns its result.
template <class T>
T run_to_result(boost::asio::io_context& context, boost::asio::awaitable<T> operation) {
  std::optional<T> result;
  run_coroutine(context, [&]() -> boost::asio::awaitable<void> {
    result.emplace(co_await std::move(operation));
  }());
  return std::move(*result);
}

}  // namespace tollgard::test
