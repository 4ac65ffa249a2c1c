#pragma once
// The reload that SIGHUP asks for: the configuration file the service started with is read
// again; when it loads and validates, new requests use it and the log filter follows it (unless
// the command line set the filter). Otherwise the running configuration stays. Either way one
// line is logged: the file, and OK or the error (with its line and column where it has one).
#include <optional>
#include <string>

namespace tollgard::server {
class Server;
}

namespace tollgard::app {

class LogFilterControl;

struct ReloadSource {
  std::string path;                       // the file loaded at start
  std::optional<std::string> log_filter;  // --log-level, which wins over the file's level
};

void reload_configuration(const ReloadSource& source, server::Server& server,
                          LogFilterControl& logging);

}  // namespace tollgard::app
