/*
 * Loads the configuration file anew, hands it to the running server and moves the log filter last,
 * so that a failed load or a refusal by the server is logged and returns with the filter
 * untouched.
 */
#include "app/reload.hpp"

#include <fmt/format.h>

#include "app/logging.hpp"
#include "config/config.hpp"
#include "server/server.hpp"
#include "util/log.hpp"
#include "util/quoted_form.hpp"

namespace tollgard::app {

void reload_configuration(const ReloadSource& source, server::Server& server,
                          LogFilterControl& logging) {
  auto config = config::Config::load_from_file(source.path);
  if (!config) {
    log::error(log::kMainTarget,
               "Configuration reload from {} failed, the running configuration stays: {}",
               quoted_form(source.path), config.error().display());
    return;
  }
  // Worked out before the server takes config, because the move leaves its strings unusable. A
  // level from the command line wins over the one in the new file.
  const std::string filter = source.log_filter.value_or(config->logging.level);
  auto kept = server.reload(std::move(*config));
  if (!kept) {
    log::error(log::kMainTarget,
               "Configuration reload from {} failed, the running configuration stays: {}",
               quoted_form(source.path), kept.error().display());
    return;
  }
  // Logged before the filter changes, so that a filter the new file makes stricter cannot hide
  // the line that tells of it.
  if (kept->empty()) {
    log::info(log::kMainTarget, "Configuration reloaded from: {}", quoted_form(source.path));
  } else {
    log::warn(log::kMainTarget, "Configuration reloaded from: {}; {}", quoted_form(source.path),
              fmt::join(*kept, "; "));
  }
  logging.set_filter(filter);
}

}  // namespace tollgard::app
