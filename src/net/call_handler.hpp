#pragma once
#include <exception>
#include <string_view>

#include "net/http_message.hpp"

namespace tollgard::net {

// Runs the handler and returns its answer. A handler that throws is logged and answered
// 500 with an empty body, so one faulty request never ends its connection silently; one that
// ends because its task was cancelled (the client went away) is logged at debug level only.
// `handler` must outlive the returned awaitable (the connection's configuration owns it).
awaitable<Response> call_handler(const Handler& handler, Request request);

// Completion handler for co_spawn: logs an exception that ended a spawned task, which
// `detached` would swallow.
struct LogTaskFailure {
  std::string_view task;  // what the task was, for the log line; a literal
  void operator()(std::exception_ptr failure) const;
};

}  // namespace tollgard::net
