#pragma once
#include "net/http_message.hpp"

#include <exception>
#include <string_view>

namespace tollgard::net {

// The answer to a request whose handler threw: the failure is logged and answered 500 with an
// empty body, so that one faulty request never ends its connection silently. Connections run
// their handler in a try block of their own and call this from its catch; a coroutine wrapped
// around the handler would cost a frame per request.
Response handler_failed(std::exception_ptr failure);

// Completion handler for co_spawn: logs an exception that ended a spawned task, which
// `detached` would swallow.
struct LogTaskFailure {
  std::string_view task;  // what the task was, for the log line; a literal
  void operator()(std::exception_ptr failure) const;
};

}  // namespace tollgard::net
