/*
 * Reads memory use, open descriptors and start time from /proc, and classifies the process's TCP
 * sockets by querying each descriptor. A sample lists the descriptors, keeps those that are TCP
 * sockets, collects the ports listened on and then counts the remaining sockets against those
 * ports. Facts that fail to read stay absent instead of becoming zero.
 */
#include "server/metrics/process_sample.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tollgard::server::metrics {
namespace {

// The second field of statm counts resident pages, not bytes: 2,000 pages of 4,096 bytes give
// 8,192,000.
std::optional<std::uint64_t> resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(statm >> size >> resident)) return std::nullopt;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return resident * static_cast<std::uint64_t>(page);
}

// The process's open descriptors, from /proc/self/fd (without the listing's own).
std::optional<std::vector<int>> open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  // The open listing has a descriptor too, which would otherwise count as one of the process's
  // files.
  const int own = dirfd(dir);
  std::vector<int> fds;
  while (const dirent* entry = readdir(dir)) {
    int fd = -1;
    const std::string_view name(entry->d_name);
    // The entries "." and ".." are no numbers, so they fail to parse and are skipped.
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc() &&
        fd != own) {
      fds.push_back(fd);
    }
  }
  closedir(dir);
  return fds;
}

struct TcpSocket {
  unsigned local_port = 0;
  bool listening = false;
};

// Asks the socket itself, rather than reading /proc/net/tcp: the kernel lists every socket of
// the network namespace there, which took milliseconds on a machine with few of them. A
// descriptor closed meanwhile simply fails the calls and is left out.
std::optional<TcpSocket> tcp_socket(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  // Regular files and pipes fail this call, and datagram sockets report another type.
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
    return std::nullopt;
  }
  sockaddr_storage local{};
  length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  TcpSocket socket;
  if (local.ss_family == AF_INET) {
    socket.local_port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
  } else if (local.ss_family == AF_INET6) {
    socket.local_port = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  } else {
    // Stream sockets of other families, such as Unix-domain ones, have no TCP port.
    return std::nullopt;
  }
  int accepting = 0;
  length = sizeof accepting;
  socket.listening =
      getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting != 0;
  // A listener has no peer, so it skips this check; another socket without one is not connected
  // and is not counted.
  if (!socket.listening) {
    sockaddr_storage peer{};
    length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return std::nullopt;
  }
  return socket;
}

}  // namespace

ProcessSample sample_process() {
  ProcessSample sample;
  sample.resident_bytes = resident_bytes();
  const auto descriptors = open_descriptors();
  // Memory use is already set and is kept even when the descriptors cannot be listed.
  if (!descriptors) return sample;
  sample.open_files = descriptors->size();
  std::vector<TcpSocket> sockets;
  for (const int fd : *descriptors) {
    if (auto socket = tcp_socket(fd)) sockets.push_back(*socket);
  }
  // Ports are gathered in a pass of their own, since a connection may come before its listener in
  // the list.
  std::set<unsigned> listening;
  for (const TcpSocket& socket : sockets) {
    if (socket.listening) listening.insert(socket.local_port);
  }
  std::uint64_t clients = 0;
  std::uint64_t upstreams = 0;
  // An accepted socket keeps its listener's local port. With a listener on 8080, a connection with
  // local port 8080 is a client's, and one with local port 40000 goes to an upstream.
  for (const TcpSocket& socket : sockets) {
    if (socket.listening) continue;
    (listening.count(socket.local_port) != 0 ? clients : upstreams) += 1;
  }
  sample.client_connections = clients;
  sample.upstream_connections = upstreams;
  return sample;
}

std::optional<double> process_start_time() {
  // Field 22 of /proc/self/stat, after the parenthesised command name: clock ticks since boot.
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name may itself contain a parenthesis, so the last one ends it; the fields start
  // two characters on, after the space.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  std::uint64_t ticks = 0;
  // Counting starts at 3 because the process id and the name, fields 1 and 2, are already cut off.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22 &&
        std::from_chars(field.data(), field.data() + field.size(), ticks).ec != std::errc()) {
      return std::nullopt;
    }
  }
  std::ifstream system_stat("/proc/stat");
  std::string line;
  std::uint64_t boot = 0;
  while (std::getline(system_stat, line)) {
    if (line.rfind("btime ", 0) == 0) boot = std::stoull(line.substr(6));
  }
  const long per_second = sysconf(_SC_CLK_TCK);
  // Zero marks a value that was not found. With 100 ticks per second, 12,345 ticks place the start
  // 123.45 seconds after boot.
  if (boot == 0 || per_second <= 0 || ticks == 0) return std::nullopt;
  return static_cast<double>(boot) + static_cast<double>(ticks) / static_cast<double>(per_second);
}

}  // namespace tollgard::server::metrics
