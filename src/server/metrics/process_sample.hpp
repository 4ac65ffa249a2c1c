#pragma once
// Facts about the gateway's own process, read from /proc when a scrape asks. A fact that
// cannot be read is absent and its sample left out.
#include <cstdint>
#include <optional>

namespace tollgard::server::metrics {

struct ProcessSample {
  std::optional<std::uint64_t> resident_bytes;
  std::optional<std::uint64_t> open_files;
  // The process's TCP connections: those to a port it listens on are clients', the others
  // are its upstream connections.
  std::optional<std::uint64_t> client_connections;
  std::optional<std::uint64_t> upstream_connections;
};

ProcessSample sample_process();

// When the process started, in seconds since the Unix epoch; absent when /proc cannot tell.
std::optional<double> process_start_time();

}  // namespace tollgard::server::metrics
