#include "net/call_handler.hpp"

#include "util/log.hpp"

#include <stdexcept>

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

awaitable<Response> call_handler(const Handler& handler, Request request) {
  std::exception_ptr failure;
  try {
    co_return co_await handler(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  log::error(log::kServerTarget, "Request handler failed: {}", describe(failure));
  Response response;
  response.status = 500;
  co_return response;
}

void LogTaskFailure::operator()(std::exception_ptr failure) const {
  if (failure) log::error(log::kServerTarget, "{} ended by an exception: {}", task, describe(failure));
}

}  // namespace tollgard::net
