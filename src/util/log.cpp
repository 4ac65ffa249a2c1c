// Until the logging set-up installs its outputs, records at INFO and above go to standard
// error unformatted, so that nothing is silently lost during start-up or in tests.
#include "util/log.hpp"

#include <cstdio>
#include <mutex>

namespace tollgard::log {

namespace {
std::mutex observer_mutex;
Observer& observer() {
  static Observer instance;
  return instance;
}
}  // namespace

void set_observer(Observer o) {
  std::lock_guard lock(observer_mutex);
  observer() = std::move(o);
}

bool enabled(std::string_view, Level level) { return level >= Level::info; }

void write(std::string_view target, Level level, std::string_view message) {
  {
    std::lock_guard lock(observer_mutex);
    if (observer()) observer()(target, level, message);
  }
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(target.size()), target.data(),
               static_cast<int>(message.size()), message.data());
}

}  // namespace tollgard::log
