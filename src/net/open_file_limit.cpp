#include "net/open_file_limit.hpp"

#include <sys/resource.h>

#include "util/log.hpp"

namespace tollgard::net {

namespace {

// Files the process needs besides its connections: standard streams, log files, the event
// loops' own descriptors, the listener.
constexpr std::uint64_t kReservedFiles = 64;

}  // namespace

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // An unlimited hard limit is refused by the kernel (the ceiling is fs.nr_open); the
    // current soft limit then stays.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

void warn_if_short_of_files(std::uint64_t open_file_limit, std::size_t max_connections) {
  const std::uint64_t needed = 2 * static_cast<std::uint64_t>(max_connections) + kReservedFiles;
  if (open_file_limit >= needed) return;
  log::warn(log::kServerTarget,
            "Open file limit {} is below the {} that {} connections may need; the server stops "
            "accepting while files run out",
            open_file_limit, needed, max_connections);
}

}  // namespace tollgard::net
