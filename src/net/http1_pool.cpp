/*
 * Keeps idle upstream connections for reuse, grouped by key, with one pool per io_context. A
 * caller takes a connection, uses it while the pool holds no reference to it, and gives it back
 * when it can carry another request. Returned connections go to the back of their key's list, so
 * the front holds the longest idle: expiry and eviction work from the front, reuse from the back.
 * One mutex guards the lists and the stopped flag.
 */
#include "net/http1_pool.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace tollgard::net {

namespace asio = boost::asio;

namespace {

void close(Http1Pool::Connection& connection) {
  boost::system::error_code ignored;
  connection.socket.close(ignored);
}

// Whether an idle connection can still carry a request: the upstream has not closed or reset
// it, and sent nothing unasked. One non-blocking peek, so that a request is written only to a
// connection that is open at that moment.
bool is_still_open(Http1Pool::Connection& connection) {
  char byte = 0;
  const auto peeked = ::recv(connection.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // An open, quiet connection has nothing to read, so recv fails with EAGAIN. A result of 0 means
  // the peer closed, and 1 means an unasked byte is waiting; both rule the connection out.
  return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

// use_service creates the service on the first call for a context and returns the same one
// afterwards.
std::shared_ptr<Http1Pool> Http1Pool::of(asio::io_context& context) {
  return asio::use_service<Http1PoolService>(context).pool();
}

std::shared_ptr<Http1Pool::Connection> Http1Pool::take(const std::string& key,
                                                       std::chrono::seconds idle_timeout) {
  const auto oldest_usable = Clock::now() - idle_timeout;
  std::shared_ptr<Connection> found;
  // Closed after the lock is released.
  std::vector<std::shared_ptr<Connection>> expired;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return nullptr;
    for (auto& [host, connections] : idle_) {
      // Sweeps every key, not just the requested one, so that hosts no longer asked for also lose
      // their expired connections. With a 30 s limit at second 100, one idle since second 70 goes
      // and one since 71 stays.
      const auto first_usable =
          std::find_if(connections.begin(), connections.end(),
                       [&](const auto& c) { return c->idle_since > oldest_usable; });
      std::move(connections.begin(), first_usable, std::back_inserter(expired));
      connections.erase(connections.begin(), first_usable);
    }
    const auto entry = idle_.find(key);
    while (entry != idle_.end() && !entry->second.empty()) {
      found = std::move(entry->second.back());
      entry->second.pop_back();
      if (is_still_open(*found)) break;
      // The move leaves found null, so running out of candidates returns null.
      expired.push_back(std::move(found));
    }
  }
  for (auto& connection : expired) close(*connection);
  return found;
}

void Http1Pool::give_back(const std::string& key, std::shared_ptr<Connection> connection) {
  connection->idle_since = Clock::now();
  std::shared_ptr<Connection> surplus;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      surplus = std::move(connection);
    } else {
      auto& connections = idle_[key];
      // At the limit the longest idle connection makes way for the one just returned.
      if (connections.size() >= kMaxIdlePerHost) {
        surplus = std::move(connections.front());
        connections.erase(connections.begin());
      }
      connections.push_back(std::move(connection));
    }
  }
  if (surplus) close(*surplus);
}

void Http1Pool::drop_idle(const std::string& key, Clock::time_point since) {
  std::vector<std::shared_ptr<Connection>> dropped;
  {
    std::lock_guard lock(mutex_);
    const auto entry = idle_.find(key);
    if (entry == idle_.end()) return;
    auto& connections = entry->second;
    // A connection returned exactly at since is dropped too; only later ones stay.
    const auto newer = std::find_if(connections.begin(), connections.end(),
                                    [&](const auto& c) { return c->idle_since > since; });
    std::move(connections.begin(), newer, std::back_inserter(dropped));
    connections.erase(connections.begin(), newer);
  }
  for (auto& connection : dropped) close(*connection);
}

void Http1Pool::stop() {
  std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>> idle;
  {
    std::lock_guard lock(mutex_);
    // From here on take gives null and give_back closes what it receives, so connections still in
    // use are not pooled again.
    stopped_ = true;
    idle.swap(idle_);
  }
  for (auto& [key, connections] : idle) {
    for (auto& connection : connections) close(*connection);
  }
}

Http1PoolService::Http1PoolService(asio::io_context& context)
    : asio::execution_context::service(context),
      pool_(std::make_shared<Http1Pool>(context.get_executor())) {
  // Registers the socket and timer services before this one, so that they shut down after the
  // pool has closed its idle connections.
  Http1Pool::Connection registers_services(context.get_executor());
}

void Http1PoolService::shutdown() { pool_->stop(); }

}  // namespace tollgard::net
