/*
 * Runs a real redis-server as a child process and reads its data back through hiredis.
 * Construction picks a port and starts the server; process_ is set while the server runs and empty
 * after a stop, and the signalling methods act only while it is set. Each lookup opens its own
 * connection, so a stop and restart between two lookups leaves no stale connection behind.
 */
#include "support/redis_server.hpp"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/refusing_port.hpp"

namespace tollgard::test {
namespace {

// The first executable match in PATH order wins; an empty PATH entry makes the candidate relative
// to the current directory.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw std::runtime_error(name + " is not installed (scripts/install-deps.sh installs it)");
}

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextDeleter>;

Context connect_to(std::uint16_t port) {
  timeval tv{1, 0};
  Context context(redisConnectWithTimeout("127.0.0.1", port, tv));
  // hiredis reports a refused connection through err on a context it did allocate, so a non-null
  // pointer alone does not mean connected.
  if (!context || context->err != 0) return nullptr;
  redisSetTimeout(context.get(), tv);
  return context;
}

// An integer reply such as 42 comes back as "42"; other types, such as nil for a missing key or an
// error, come back as nullopt.
std::optional<std::string> string_reply(redisContext* c, std::initializer_list<std::string> args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const auto& a : args) {
    // Only pointers into the strings of args are kept, and those outlive the call; the explicit
    // lengths let a key contain spaces or zero bytes.
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data()));
  if (reply == nullptr) throw std::runtime_error("redis-server did not answer");
  std::optional<std::string> out;
  if (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS) {
    out = std::string(reply->str, reply->len);
  } else if (reply->type == REDIS_REPLY_INTEGER) {
    out = std::to_string(reply->integer);
  }
  freeReplyObject(reply);
  return out;
}

}  // namespace

RedisServer::RedisServer() {
  {
    // A port no process listens on now; the server binds it right after.
    RefusingPort free_port;
    port_ = free_port.port();
  }
  start();
}

RedisServer::~RedisServer() {
  if (process_) {
    // A stopped process does not act on SIGTERM until it is continued, so without this a paused
    // server would use up the wait in stop().
    resume();
    stop();
  }
}

std::string RedisServer::store() const { return "redis://127.0.0.1:" + std::to_string(port_); }

void RedisServer::start() {
  process_.emplace(Process::start(
      {find_program("redis-server"),
       {"--bind", "127.0.0.1", "--port", std::to_string(port_), "--save", "", "--appendonly", "no",
        "--dir", dir_.path().string(), "--loglevel", "warning"},
       dir_.path(),
       {}}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Context c = connect_to(port_)) {
      // An error reply arrives as nullopt, which differs from "PONG", so polling goes on after 20
      // ms.
      if (string_reply(c.get(), {"PING"}) == "PONG") return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const ProcessExit exit = process_->wait(std::chrono::seconds(5));
  process_.reset();
  throw std::runtime_error("redis-server did not start: " + exit.out + exit.err);
}

void RedisServer::stop() {
  if (!process_) return;
  process_->signal(SIGTERM);
  process_->wait(std::chrono::seconds(20));
  process_.reset();
}

void RedisServer::pause() {
  if (process_) process_->signal(SIGSTOP);
}

void RedisServer::resume() {
  if (process_) process_->signal(SIGCONT);
}

std::optional<std::string> RedisServer::get(const std::string& key) const {
  Context c = connect_to(port_);
  if (!c) throw std::runtime_error("cannot connect to redis-server");
  return string_reply(c.get(), {"GET", key});
}

std::optional<std::string> RedisServer::hget(const std::string& key,
                                             const std::string& field) const {
  Context c = connect_to(port_);
  if (!c) throw std::runtime_error("cannot connect to redis-server");
  return string_reply(c.get(), {"HGET", key, field});
}

}  // namespace tollgard::test
