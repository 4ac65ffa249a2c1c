#include "server/probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "net/no_throw.hpp"
#include "util/log.hpp"

namespace tollgard::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using net::kNoThrow;

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last ':', so that a host part that already carries a port ("h:8443:443")
// keeps it and then fails to resolve with the resolver's own message.
std::optional<HostPort> split_address(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  std::uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size()) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostPort{std::string(host), std::string(port)};
}

std::string format_seconds(std::chrono::milliseconds limit) {
  return fmt::format("{}", static_cast<double>(limit.count()) / 1000.0);
}

// One probe: the attempt and its time limit run as two tasks on one strand, and whichever
// ends first writes the probe's only line. The resolver cannot abandon a name lookup that is
// already running, so the time-out line must not wait for the attempt to wind down.
struct Probe {
  Probe(const asio::any_io_executor& strand, std::string address, std::chrono::milliseconds limit)
      : address(std::move(address)),
        limit(limit),
        resolver(strand),
        socket(strand),
        timer(strand, limit) {}

  // Writes the outcome unless the other task already did.
  template <class... Args>
  void report(log::Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (settled) return;
    settled = true;
    timer.cancel();
    log::record(log::kServerTarget, level, format, std::forward<Args>(args)...);
  }

  const std::string address;
  const std::chrono::milliseconds limit;
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  bool settled = false;
};

asio::awaitable<void> attempt(std::shared_ptr<Probe> probe) {
  const auto target = split_address(probe->address);
  if (!target) {
    probe->report(log::Level::error, "TCP probe {} → unreachable: invalid socket address",
                  probe->address);
    co_return;
  }
  // No address_configured flag: on a machine whose only interface is loopback it would hide
  // every address, loopback included.
  auto [resolve_error, results] = co_await probe->resolver.async_resolve(
      target->host, target->port, tcp::resolver::numeric_service, kNoThrow);
  if (probe->settled) co_return;
  if (resolve_error) {
    probe->report(log::Level::error, "TCP probe {} → unreachable: {}", probe->address,
                  resolve_error.message());
    co_return;
  }
  if (results.empty()) {
    probe->report(log::Level::error, "TCP probe {} → unreachable: could not resolve to any address",
                  probe->address);
    co_return;
  }
  // Tries each resolved address in turn; on failure the error is the last attempt's.
  auto [connect_error, endpoint] = co_await asio::async_connect(probe->socket, results, kNoThrow);
  (void)endpoint;
  if (connect_error) {
    probe->report(log::Level::error, "TCP probe {} → unreachable: {}", probe->address,
                  connect_error.message());
    co_return;
  }
  probe->report(log::Level::info, "TCP probe {} → reachable", probe->address);
  boost::system::error_code ignored;
  probe->socket.close(ignored);
}

asio::awaitable<void> watch_time_limit(std::shared_ptr<Probe> probe) {
  if (probe->settled) co_return;
  auto [error] = co_await probe->timer.async_wait(kNoThrow);
  if (error || probe->settled) co_return;
  probe->report(log::Level::error, "TCP probe {} → timed out ({}s)", probe->address,
                format_seconds(probe->limit));
  // Ends the attempt: a pending connect completes at once; a running name lookup completes
  // when the system returns it, and its result is then ignored.
  probe->resolver.cancel();
  boost::system::error_code ignored;
  probe->socket.close(ignored);
}

// Detached tasks would swallow exceptions silently; a probe's failure must at least be seen.
void log_task_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::error(log::kServerTarget, "TCP probe task failed: {}", e.what());
  } catch (...) {
    log::error(log::kServerTarget, "TCP probe task failed with an unknown exception");
  }
}

}  // namespace

std::string probe_address_of(std::string_view base_url) {
  while (base_url.substr(0, 8) == "https://") base_url.remove_prefix(8);
  while (base_url.substr(0, 7) == "http://") base_url.remove_prefix(7);
  std::string_view authority = base_url.substr(0, base_url.find('/'));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return fmt::format("{}:443", authority);
}

void probe_upstream(const asio::any_io_executor& executor, std::string address,
                    std::chrono::milliseconds time_limit) {
  const asio::any_io_executor strand = asio::make_strand(executor);
  auto probe = std::make_shared<Probe>(strand, std::move(address), time_limit);
  asio::co_spawn(strand, attempt(probe), log_task_failure);
  asio::co_spawn(strand, watch_time_limit(std::move(probe)), log_task_failure);
}

}  // namespace tollgard::server
