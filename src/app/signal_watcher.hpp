#pragma once
// The process's signals. No work happens in a signal handler: SIGINT, SIGTERM, SIGHUP and
// SIGQUIT are blocked in every thread and one dedicated thread waits for them with sigwait.
//
// - SIGINT and SIGTERM end the process as they always would, but only after the lines still
//   queued for the log file are written: the thread flushes the logs, restores the signal's
//   default action and raises it again. This holds at any time, during a graceful stop too.
// - SIGHUP asks for a reload and SIGQUIT for a graceful stop. Both reach the handlers once they
//   are attached; one that arrives before (during start-up) is remembered and delivered then.
//   A second SIGQUIT ends the process at once, after flushing the logs, with
//   kSecondQuitStatus.
// - Before a signal ends the process (SIGINT, SIGTERM, a second SIGQUIT), the attached
//   `before_exit` runs: what must reach the disk first (the spend store's last write).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util/result.hpp"

namespace tollgard::app {

// 128 + SIGQUIT, the status a shell reports for a process that SIGQUIT ended; no core is
// dumped.
inline constexpr int kSecondQuitStatus = 131;

class SignalWatcher {
 public:
  // What SIGHUP and SIGQUIT ask of the running service. Each runs on the watcher's thread,
  // one at a time; no other signal is handled until it returns.
  struct Handlers {
    std::function<void()> reload;  // SIGHUP
    std::function<void()> drain;   // the first SIGQUIT
    // Before SIGINT, SIGTERM or a second SIGQUIT ends the process; bounded in time.
    std::function<void()> before_exit;
  };

  // Blocks the four signals in the calling thread and starts the waiting thread. Call it
  // before any other thread starts: threads inherit the mask, so the signals then reach no
  // thread but the watcher. Error: why the thread could not start.
  static Result<std::unique_ptr<SignalWatcher>, std::string> start();

  // Stops the waiting thread (the process is ending normally). The signals stay blocked.
  ~SignalWatcher();

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // From now on SIGHUP and SIGQUIT reach `handlers`. Those that arrived before are delivered
  // now, on the calling thread: a reload before a graceful stop.
  void attach(Handlers handlers);
  // Stops delivering to the handlers; returns once none runs. Call it before what the
  // handlers refer to goes away.
  void detach();

  struct Passkey {};  // only start() constructs
  explicit SignalWatcher(Passkey) {}

 private:
  void watch();
  void on_reload();
  void on_quit();
  void on_termination();

  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // held while a handler runs, and by attach and detach
  Handlers handlers_;
  bool attached_ = false;
  bool reload_pending_ = false;
  bool drain_pending_ = false;
  bool quit_seen_ = false;
  std::thread thread_;
};

}  // namespace tollgard::app
