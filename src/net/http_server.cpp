#include "net/http_server.hpp"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/call_handler.hpp"
#include "net/connection_limit.hpp"
#include "net/http1_connection.hpp"
#include "net/http2_connection.hpp"
#include "net/no_throw.hpp"
#include "net/open_file_limit.hpp"
#include "net/timed_socket.hpp"
#include "util/log.hpp"

namespace tollgard::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Accept failures that a busy machine produces and that pass by themselves; the listener
// waits a moment and goes on.
bool is_passing_accept_failure(const boost::system::error_code& ec) {
  using namespace boost::asio::error;
  return ec == connection_aborted || ec == no_descriptors || ec == no_buffer_space ||
         ec == no_memory || ec == connection_reset || ec == interrupted || ec == try_again ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::protocol_error ||
         ec == boost::system::errc::operation_not_permitted;
}

void park_http1(TimedSocket stream, std::shared_ptr<const ConnectionConfig> config,
                ConnectionLimit::Slot slot, std::size_t worker);

// Serves an HTTP/1.1 connection until it closes or goes idle, and parks it when it does.
awaitable<void> serve_http1_connection(TimedSocket stream, beast::flat_buffer buffer,
                                       std::shared_ptr<const ConnectionConfig> config,
                                       ConnectionLimit::Slot slot, std::size_t worker) {
  // A statement of its own: GCC 12 built `if (co_await serve_http1(...) == ...)` into a
  // coroutine that trapped (an illegal instruction) when it resumed.
  const Http1End end = co_await serve_http1(stream, buffer, *config, worker);
  if (end == Http1End::idle) {
    park_http1(std::move(stream), std::move(config), std::move(slot), worker);
  }
}

// An idle keep-alive connection waits for its client's next request as one pending wait on
// its socket, which holds the socket with its deadline, the connection's slot and its
// configuration, and no coroutine: most open connections of a gateway are idle, and the
// frames that serve a request would otherwise stay allocated for each of them. Bytes arriving
// start the connection's service again; the idle deadline passing closes the socket, which
// ends the wait with an error and lets all of it go.
void park_http1(TimedSocket stream, std::shared_ptr<const ConnectionConfig> config,
                ConnectionLimit::Slot slot, std::size_t worker) {
  tcp::socket& socket = stream.socket();  // stays where it is when `stream` moves
  socket.async_wait(tcp::socket::wait_read, [stream = std::move(stream), config = std::move(config),
                                             slot = std::move(slot),
                                             worker](const boost::system::error_code& ec) mutable {
    if (ec) return;
    auto executor = stream.get_executor();
    asio::co_spawn(
        executor,
        serve_http1_connection(std::move(stream), {}, std::move(config), std::move(slot), worker),
        LogTaskFailure{"connection"});
  });
}

// Reads until the HTTP/2 preface is complete or the bytes stop matching it, then hands the
// connection, with what was read, to the adapter of its protocol. The slot is held until the
// socket closes: by this frame for HTTP/2 until the HTTP/2 connection takes the socket, by
// the HTTP/1.1 service (or the wait of an idle connection) for HTTP/1.1.
awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const ConnectionConfig> config,
                                 ConnectionLimit::Slot slot, std::size_t worker) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Optional so that it can be let go of when HTTP/2 takes the socket, which keeps time in
  // its own way.
  std::optional<TimedSocket> stream(std::in_place, std::move(socket));
  beast::flat_buffer buffer;
  stream->expires_after(config->options.idle_timeout);
  for (;;) {
    const auto [ec, n] =
        co_await stream->async_read_some(buffer.prepare(kHttp2Preface.size()), kNoThrow);
    if (ec) co_return;  // closed, reset or idle before sending anything
    buffer.commit(n);
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    const auto compared = std::min(seen.size(), kHttp2Preface.size());
    if (seen.substr(0, compared) != kHttp2Preface.substr(0, compared)) break;
    if (seen.size() >= kHttp2Preface.size()) {
      tcp::socket connection = stream->release_socket();
      stream.reset();
      co_await serve_http2(std::move(connection), std::string(seen), std::move(config),
                           std::move(slot), worker);
      co_return;
    }
  }
  // HTTP/1.1 tries each read and write at once before it waits (serve_http1).
  boost::system::error_code mode_failed;
  if (stream->socket().non_blocking(true, mode_failed); mode_failed) co_return;
  // Spawned rather than awaited, so that this frame is gone while the connection is served:
  // an answer may be a stream that lasts minutes, and every byte a stream holds counts when
  // thousands are open.
  auto executor = stream->get_executor();
  asio::co_spawn(executor,
                 serve_http1_connection(std::move(*stream), std::move(buffer), std::move(config),
                                        std::move(slot), worker),
                 LogTaskFailure{"connection"});
}

}  // namespace

struct HttpServer::Impl {
  struct Worker {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::thread thread;
  };

  std::shared_ptr<const ConnectionConfig> config;
  std::shared_ptr<ConnectionLimit> connections;
  // The timer the listener waits on while every connection slot is taken; set and used only
  // on the listener's thread, for as long as the listener runs.
  asio::steady_timer* room = nullptr;
  // Declared before the acceptor: the workers' loops outlive it.
  std::vector<std::unique_ptr<Worker>> workers;
  std::optional<tcp::acceptor> acceptor;
  tcp::endpoint bound;
  std::once_flag stop_once;
  std::mutex failure_mutex;
  std::error_code failure;
  // Set on the listener's thread when a drain closes the listener; the grace period's timer
  // lives there too.
  bool accepting = true;
  std::optional<asio::steady_timer> grace_timer;

  // At the limit the listener stops accepting until a connection closes, rather than
  // accepting and closing at once: clients beyond the limit wait in the kernel's backlog and
  // are served as room appears, instead of failing (the way HAProxy's maxconn and nginx's
  // worker_connections behave).
  awaitable<void> accept_loop() {
    std::size_t next = 0;
    asio::steady_timer pause(acceptor->get_executor());
    asio::steady_timer room_timer(acceptor->get_executor());
    room = &room_timer;
    bool waiting_for_room = false;
    for (;;) {
      if (!accepting) break;
      if (connections->full()) {
        if (!waiting_for_room) {
          log::warn(log::kServerTarget,
                    "Connection limit reached ({} open); new connections wait until one closes",
                    connections->limit());
          waiting_for_room = true;
        }
        room_timer.expires_at(asio::steady_timer::time_point::max());
        co_await room_timer.async_wait(kNoThrow);
        continue;
      }
      waiting_for_room = false;
      const std::size_t index = next;
      Worker& worker = *workers[index];
      next = (next + 1) % workers.size();
      auto [ec, socket] = co_await acceptor->async_accept(worker.context, kNoThrow);
      if (ec == asio::error::operation_aborted || !accepting) break;
      if (ec && is_passing_accept_failure(ec)) {
        log::error(log::kServerTarget, "Accepting a connection failed: {}", ec.message());
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(kNoThrow);
        continue;
      }
      if (ec) {
        {
          std::lock_guard lock(failure_mutex);
          failure = ec;
        }
        log::error(log::kServerTarget, "Server error: {}", ec.message());
        stop();
        break;
      }
      asio::co_spawn(worker.context,
                     serve_connection(std::move(socket), config, connections->take(), index),
                     LogTaskFailure{"connection"});
    }
    room = nullptr;
  }

  // Runs on the listener's thread.
  void drain(std::chrono::milliseconds grace) {
    if (!accepting) return;
    accepting = false;
    boost::system::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    if (room != nullptr) room->cancel();
    const std::size_t busy = config->drain->busy_count();
    log::info(log::kServerTarget,
              "Stopping gracefully: new connections are refused; {} busy connections have up to "
              "{} s to finish",
              busy, std::chrono::duration_cast<std::chrono::seconds>(grace).count());
    grace_timer.emplace(workers.front()->context, grace);
    grace_timer->async_wait([this, grace](boost::system::error_code ec) {
      if (ec) return;
      log::warn(log::kServerTarget,
                "The grace period of {} s is over; stopping with {} busy "
                "connections",
                std::chrono::duration_cast<std::chrono::seconds>(grace).count(),
                config->drain->busy_count());
      stop();
    });
    config->drain->start([this] {
      log::info(log::kServerTarget, "Every request has finished; stopping");
      stop();
    });
  }

  // Runs on the thread that closed a connection while every slot was taken.
  void wake_listener() {
    asio::post(workers.front()->context, [this] {
      if (room != nullptr) room->cancel();
    });
  }

  void stop() {
    std::call_once(stop_once, [this] {
      // Connections destroyed from here on must not post to a listener that is going away.
      connections->silence();
      for (auto& worker : workers) {
        worker->guard.reset();
        worker->context.stop();
      }
    });
  }

  void join() {
    for (auto& worker : workers) {
      if (worker->thread.joinable() && worker->thread.get_id() != std::this_thread::get_id()) {
        worker->thread.join();
      }
    }
  }
};

// One worker per processor this process may run on: a process pinned to one core (taskset,
// cgroups) gets one worker instead of several threads contending for that core.
unsigned default_worker_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

HttpServer::HttpServer(ServerOptions options, Handler handler, RefusalHook refused)
    : impl_(std::make_unique<Impl>()) {
  unsigned count = options.workers;
  if (count == 0) count = default_worker_count();
  impl_->config = std::make_shared<const ConnectionConfig>(
      ConnectionConfig{std::move(options), std::move(handler), std::move(refused)});
  for (unsigned i = 0; i < count; ++i) impl_->workers.push_back(std::make_unique<Impl::Worker>());
  impl_->connections = std::make_shared<ConnectionLimit>(
      impl_->config->options.max_connections, [impl = impl_.get()] { impl->wake_listener(); });
}

HttpServer::~HttpServer() {
  impl_->stop();
  impl_->join();
  // Each loop destroys the tasks still queued on it (connections, streams) while the
  // objects they refer to are alive.
  impl_->acceptor.reset();
  impl_->grace_timer.reset();
  impl_->workers.clear();
}

Result<Ok, std::error_code> HttpServer::start() {
  const auto& options = impl_->config->options;
  warn_if_short_of_files(raise_open_file_limit(), options.max_connections);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(options.address, ec);
  if (ec) return unexpected(std::error_code(ec));
  const tcp::endpoint endpoint(address, options.port);

  auto& acceptor = impl_->acceptor.emplace(impl_->workers.front()->context);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl_->bound = acceptor.local_endpoint(ec);
  if (ec) {
    impl_->acceptor.reset();
    return unexpected(std::error_code(ec));
  }

  asio::co_spawn(acceptor.get_executor(), impl_->accept_loop(), LogTaskFailure{"listener"});
  for (auto& worker : impl_->workers) {
    worker->thread = std::thread([&context = worker->context] {
      // A task that throws past its own completion handler must not end the worker.
      for (;;) {
        try {
          context.run();
          return;
        } catch (const std::exception& e) {
          log::error(log::kServerTarget, "Worker task failed: {}", e.what());
        }
      }
    });
  }
  return Ok{};
}

Result<Ok, std::error_code> HttpServer::run() {
  impl_->join();
  std::lock_guard lock(impl_->failure_mutex);
  if (impl_->failure) return unexpected(impl_->failure);
  return Ok{};
}

void HttpServer::stop() { impl_->stop(); }

void HttpServer::drain(std::chrono::milliseconds grace) {
  asio::post(impl_->workers.front()->context, [impl = impl_.get(), grace] { impl->drain(grace); });
}

std::uint16_t HttpServer::port() const { return impl_->bound.port(); }

std::string HttpServer::endpoint_text() const {
  const auto& address = impl_->bound.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), impl_->bound.port());
  return fmt::format("{}:{}", address.to_string(), impl_->bound.port());
}

std::size_t HttpServer::open_connections() const { return impl_->connections->open(); }

std::size_t HttpServer::worker_count() const { return impl_->workers.size(); }

boost::asio::any_io_executor HttpServer::executor(std::size_t worker) const {
  return impl_->workers.at(worker)->context.get_executor();
}

}  // namespace tollgard::net
