// Until the logging set-up installs its outputs, records at INFO and above go to standard
// error unformatted, so that nothing is silently lost during start-up or in tests.
#include "util/log.hpp"

#include <cstdio>

namespace tollgard::log {

bool enabled(std::string_view, Level level) { return level >= Level::info; }

void write(std::string_view target, Level, std::string_view message) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(target.size()), target.data(),
               static_cast<int>(message.size()), message.data());
}

}  // namespace tollgard::log
