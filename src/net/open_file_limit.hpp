#pragma once
// The process's limit on open files, which bounds how many connections the server can hold.
#include <cstddef>
#include <cstdint>

namespace tollgard::net {

// Raises the soft limit on open files to the hard limit (the most an unprivileged process may
// take) and returns the soft limit in force afterwards. The default soft limit (often 1024)
// would stop a busy gateway long before its connection limit.
std::uint64_t raise_open_file_limit();

// Each client connection may hold an outbound connection too, so the connection limit is
// reachable only with about two files per connection. Logs a warning when the open-file limit
// falls short of that; the server still runs, and accepting pauses while files run out.
void warn_if_short_of_files(std::uint64_t open_file_limit, std::size_t max_connections);

}  // namespace tollgard::net
