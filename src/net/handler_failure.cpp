/*
 * Turns a stored exception into a log line, and for a request also into a 500 answer, by
 * rethrowing it in a shared helper to read its text.
 */
#include "net/handler_failure.hpp"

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

Response handler_failed(std::exception_ptr failure) {
  log::error(log::kServerTarget, "Request handler failed: {}", describe(failure));
  Response response;
  response.status = 500;
  return response;
}

void LogTaskFailure::operator()(std::exception_ptr failure) const {
  // Null means the task ended normally; describe() must not be given it.
  if (failure) log::error(log::kServerTarget, "{} ended by an exception: {}", task, describe(failure));
}

}  // namespace tollgard::net
