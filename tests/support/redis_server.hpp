#pragma once
// A real redis-server for tests: on a free loopback port, without persistence, its working
// directory in a temporary folder, stopped and waited for when the test ends. A machine
// without redis-server fails the test that needs one (scripts/install-deps.sh installs it);
// it never skips.
#include <cstdint>
#include <optional>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tollgard::test {

class RedisServer {
 public:
  // Starts the server and waits until it answers PING. Throws when it cannot.
  RedisServer();
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "redis://127.0.0.1:PORT", the form of `spend.store`.
  std::string store() const;

  // Ends the server (SIGTERM) and waits for it: connections are refused from then on. Its
  // data, held in memory only, is gone.
  void stop();
  // Starts it again on the same port, empty.
  void start();
  // SIGSTOP and SIGCONT: while paused, connections are accepted by the kernel and nothing is
  // answered; resumed, it answers what it was sent meanwhile.
  void pause();
  void resume();

  // The value of a key as text (absent when it has none), and one field of a hash.
  std::optional<std::string> get(const std::string& key) const;
  std::optional<std::string> hget(const std::string& key, const std::string& field) const;

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<Process> process_;
};

}  // namespace tollgard::test
