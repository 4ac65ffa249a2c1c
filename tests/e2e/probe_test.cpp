// The reachability probe against real loopback sockets that each test opens itself.
#include "server/probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "support/log_capture.hpp"
#include "support/loopback_socket.hpp"

namespace tollgard::server {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

// A TCP socket bound to 127.0.0.1 on a port of the system's choosing; listening only when
// asked, so that an unlistened one refuses every connection while it holds its port.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(std::optional<int> backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (backlog) {
      EXPECT_EQ(::listen(fd_, *backlog), 0);
    }
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackSocket() { ::close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  unsigned short port() const { return port_; }

  bool has_pending_connection() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// Runs the probes started on `io` to their end; generous bound, so that a hung probe fails
// the test instead of stalling it.
void run_probes(boost::asio::io_context& io) {
  io.run_for(60s);
  EXPECT_TRUE(io.stopped()) << "a probe did not finish";
}

struct Line {
  log::Level level;
  std::string message;
  bool operator==(const Line&) const = default;
};

std::vector<Line> server_lines(const LogCapture& capture) {
  std::vector<Line> lines;
  for (auto& r : capture.records_of(log::kServerTarget)) lines.push_back({r.level, r.message});
  return lines;
}

void PrintTo(const Line& line, std::ostream* os) {
  *os << static_cast<int>(line.level) << " " << line.message;
}

TEST(Probe, ListenerIsReachableAndReceivesNothing) {
  LogCapture capture;
  LoopbackSocket listener(16);
  boost::asio::io_context io;

  // Returns before any network activity: nothing connected, nothing logged yet.
  probe_upstream(io.get_executor(), listener.address());
  probe_upstream(io.get_executor(), listener.address());
  EXPECT_FALSE(listener.has_pending_connection());
  EXPECT_TRUE(server_lines(capture).empty());

  run_probes(io);

  const Line reachable{log::Level::info, "TCP probe " + listener.address() + " → reachable"};
  EXPECT_EQ(server_lines(capture), (std::vector<Line>{reachable, reachable}));
  for (int i = 0; i < 2; ++i) {
    const int conn = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(conn, 0);
    char byte = 0;
    EXPECT_EQ(::recv(conn, &byte, 1, 0), 0) << "the probe sent bytes or left the connection open";
    ::close(conn);
  }
}

TEST(Probe, RefusedConnectionIsUnreachableWithTheSystemText) {
  LogCapture capture;
  const LoopbackSocket closed_port(std::nullopt);
  boost::asio::io_context io;

  probe_upstream(io.get_executor(), closed_port.address());
  run_probes(io);

  EXPECT_EQ(server_lines(capture),
            (std::vector<Line>{{log::Level::error, "TCP probe " + closed_port.address() +
                                                       " → unreachable: Connection refused"}}));
}

TEST(Probe, AddressWithTwoPortsFailsWithTheResolverMessage) {
  LogCapture capture;
  const LoopbackSocket listener(16);
  const std::string host = listener.address();  // already "127.0.0.1:port"
  const std::string address = host + ":443";
  boost::asio::io_context io;

  boost::system::error_code resolver_error;
  boost::asio::ip::tcp::resolver(io).resolve(host, "443", resolver_error);
  ASSERT_TRUE(resolver_error) << "the host part with a port must not resolve";

  // A slow system resolver must still give its own answer, not the time-out line.
  probe_upstream(io.get_executor(), address, 30s);
  run_probes(io);

  EXPECT_EQ(server_lines(capture),
            (std::vector<Line>{{log::Level::error, "TCP probe " + address + " → unreachable: " +
                                                       resolver_error.message()}}));
  EXPECT_FALSE(listener.has_pending_connection());
}

TEST(Probe, MalformedAddressIsUnreachable) {
  LogCapture capture;
  boost::asio::io_context io;
  for (const char* address : {"no-port-here", "127.0.0.1:", "127.0.0.1:http", "127.0.0.1:65536"}) {
    probe_upstream(io.get_executor(), address);
  }
  run_probes(io);

  const auto lines = server_lines(capture);
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, log::Level::error);
    EXPECT_NE(line.message.find(" → unreachable: invalid socket address"), std::string::npos)
        << line.message;
  }
}

// The server runs probes on workers with several threads; each probe still writes one line.
TEST(Probe, ConcurrentProbesOnSeveralThreadsEachReportOnce) {
  LogCapture capture;
  const LoopbackSocket listener(64);
  const LoopbackSocket closed_port(std::nullopt);
  boost::asio::io_context io;
  constexpr int kEach = 8;
  for (int i = 0; i < kEach; ++i) {
    probe_upstream(io.get_executor(), listener.address());
    probe_upstream(io.get_executor(), closed_port.address());
  }
  std::thread second([&] { io.run_for(60s); });
  run_probes(io);
  second.join();

  int reachable = 0;
  int refused = 0;
  for (const auto& line : server_lines(capture)) {
    if (line.message == "TCP probe " + listener.address() + " → reachable") ++reachable;
    if (line.message ==
        "TCP probe " + closed_port.address() + " → unreachable: Connection refused") {
      ++refused;
    }
  }
  EXPECT_EQ(reachable, kEach);
  EXPECT_EQ(refused, kEach);
  EXPECT_EQ(server_lines(capture).size(), 2u * kEach);
}

// A listener whose accept queue is full drops new connection requests, so the probe's connect
// neither succeeds nor fails: only the time limit ends it.
TEST(Probe, SilentHostTimesOutAtTheLimit) {
  LogCapture capture;
  const LoopbackSocket listener(0);
  const int queued = test::connect_loopback(listener.port());  // fills the queue of length one
  boost::asio::io_context io;

  const auto start = std::chrono::steady_clock::now();
  probe_upstream(io.get_executor(), listener.address(), 1s);
  run_probes(io);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(queued);

  EXPECT_EQ(server_lines(capture),
            (std::vector<Line>{
                {log::Level::error, "TCP probe " + listener.address() + " → timed out (1s)"}}));
  EXPECT_GE(elapsed, 1s);
}

}  // namespace
}  // namespace tollgard::server
