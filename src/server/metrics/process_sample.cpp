#include "server/metrics/process_sample.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace tollgard::server::metrics {
namespace {

std::optional<std::uint64_t> resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(statm >> size >> resident)) return std::nullopt;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return resident * static_cast<std::uint64_t>(page);
}

struct Descriptors {
  std::uint64_t count = 0;
  std::set<std::uint64_t> socket_inodes;
};

std::optional<Descriptors> open_descriptors() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (ec) return std::nullopt;
  Descriptors found;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++found.count;
    // "socket:[12345]"
    const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    if (ec || target.rfind("socket:[", 0) != 0) continue;
    std::uint64_t inode = 0;
    const char* first = target.data() + 8;
    if (std::from_chars(first, target.data() + target.size(), inode).ec == std::errc()) {
      found.socket_inodes.insert(inode);
    }
  }
  // The directory's own descriptor, open while it was listed, is not the process's.
  if (found.count > 0) --found.count;
  return found;
}

struct TcpSocket {
  unsigned local_port = 0;
  bool listening = false;
};

// The process's TCP sockets among /proc/self/net/tcp and tcp6, by inode.
void read_tcp_table(const char* path, const std::set<std::uint64_t>& ours,
                    std::vector<TcpSocket>& out) {
  std::ifstream table(path);
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    std::uint64_t uid = 0, timeout = 0, inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (ours.count(inode) == 0) continue;
    const auto colon = local.rfind(':');
    unsigned port = 0;
    if (colon == std::string::npos ||
        std::from_chars(local.data() + colon + 1, local.data() + local.size(), port, 16).ec !=
            std::errc()) {
      continue;
    }
    out.push_back({port, state == "0A"});
  }
}

}  // namespace

ProcessSample sample_process() {
  ProcessSample sample;
  sample.resident_bytes = resident_bytes();
  const auto descriptors = open_descriptors();
  if (!descriptors) return sample;
  sample.open_files = descriptors->count;
  std::vector<TcpSocket> sockets;
  read_tcp_table("/proc/self/net/tcp", descriptors->socket_inodes, sockets);
  read_tcp_table("/proc/self/net/tcp6", descriptors->socket_inodes, sockets);
  std::set<unsigned> listening;
  for (const TcpSocket& socket : sockets) {
    if (socket.listening) listening.insert(socket.local_port);
  }
  std::uint64_t clients = 0;
  std::uint64_t upstreams = 0;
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
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  std::uint64_t ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22 &&
        std::from_chars(field.data(), field.data() + field.size(), ticks).ec != std::errc())
      return std::nullopt;
  }
  std::ifstream system_stat("/proc/stat");
  std::string line;
  std::uint64_t boot = 0;
  while (std::getline(system_stat, line)) {
    if (line.rfind("btime ", 0) == 0) boot = std::stoull(line.substr(6));
  }
  const long per_second = sysconf(_SC_CLK_TCK);
  if (boot == 0 || per_second <= 0 || ticks == 0) return std::nullopt;
  return static_cast<double>(boot) + static_cast<double>(ticks) / static_cast<double>(per_second);
}

}  // namespace tollgard::server::metrics
