#include "net/call_handler.hpp"

#include <boost/asio/this_coro.hpp>
#include <stdexcept>

#include "util/log.hpp"

namespace tollgard::net {

namespace {

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// The handler belongs to the connection's configuration, which outlives every request.
awaitable<Response> call_handler(const Handler& handler,  // NOLINT(*-reference-coroutine-*)
                                 Request request) {
  std::exception_ptr failure;
  try {
    co_return co_await handler(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  // A handler stopped because its client went away is no failure of the gateway's.
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
    log::debug(log::kServerTarget, "Request handler stopped: the client went away");
  } else {
    log::error(log::kServerTarget, "Request handler failed: {}", describe(failure));
  }
  Response response;
  response.status = 500;
  co_return response;
}

void LogTaskFailure::operator()(std::exception_ptr failure) const {
  if (failure)
    log::error(log::kServerTarget, "{} ended by an exception: {}", task, describe(failure));
}

}  // namespace tollgard::net
