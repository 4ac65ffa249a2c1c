#pragma once
// Where records go once the process has set up its logging: the free functions of
// util/log.hpp forward to the installed backend. Before one is installed, records at INFO
// and above go to standard error unformatted, so nothing is silently lost during start-up.
#include <chrono>
#include <memory>
#include <string_view>

#include "util/log.hpp"

namespace tollgard::log {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool enabled(std::string_view target, Level level) const = 0;
  // Called from any thread, for records that passed enabled().
  virtual void write(std::string_view target, Level level, std::string_view message) = 0;
  // Returns once every record written before the call is on its outputs, or when `limit`
  // has passed (false then).
  virtual bool flush(std::chrono::milliseconds limit) = 0;
};

// Makes `backend` the process-wide destination of records. A backend that a later call
// replaces stays alive until the process ends, since another thread may still be using it.
void install(std::shared_ptr<Backend> backend);

// Flushes the installed backend; true when there is none.
bool flush(std::chrono::milliseconds limit);

}  // namespace tollgard::log
