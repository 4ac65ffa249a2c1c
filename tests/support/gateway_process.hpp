#pragma once
// The real tollgard binary serving a configuration file of a temporary directory, for
// end-to-end tests of the process's life: reload, graceful stop, signals. The configuration
// must bind 127.0.0.1:0; the port the system chose is read from the server's "Listening on"
// line, which the process logs at debug level once it is bound.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tollgard::test {

class GatewayProcess {
 public:
  // Writes `config_text` to tollgard.yaml and starts the binary on it, with the filter
  // "info,tollgard::server=debug"; returns once it listens (throws when it ends first).
  explicit GatewayProcess(std::string_view config_text);

  std::uint16_t port() const { return port_; }
  Process& process() { return process_; }
  const TempDir& dir() const { return dir_; }
  // The configuration file's path.
  std::string config_path() const;
  // Replaces the configuration file as an editor does that writes a new file and renames it
  // over the old one: a reader sees the old file or the new one, never a part.
  void write_config(std::string_view text) const;
  void signal(int sig) { process_.signal(sig); }
  // Waits until standard output contains `needle` (as Process::wait_for_out does).
  bool wait_for_out(std::string_view needle) { return process_.wait_for_out(needle); }

 private:
  TempDir dir_;
  Process process_;
  std::uint16_t port_ = 0;
};

// Whether a connection to 127.0.0.1:port is refused (nothing listens there).
bool connection_refused(std::uint16_t port);

}  // namespace tollgard::test
