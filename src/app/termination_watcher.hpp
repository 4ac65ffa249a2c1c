#pragma once
// SIGINT and SIGTERM end the process as they always would, but only after the lines still
// queued for the log file are written. No work happens in a signal handler: the signals
// are blocked in every thread and one dedicated thread waits for them with sigwait, then
// flushes the logs, restores the signal's default action and raises it again.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "util/result.hpp"

namespace tollgard::app {

class TerminationWatcher {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread and starts the waiting thread. Call it
  // before any other thread starts: threads inherit the mask, so the signals then reach no
  // thread but the watcher. Error: why the thread could not start.
  static Result<std::unique_ptr<TerminationWatcher>, std::string> start();

  // Stops the waiting thread (the process is ending normally). The signals stay blocked.
  ~TerminationWatcher();

  TerminationWatcher(const TerminationWatcher&) = delete;
  TerminationWatcher& operator=(const TerminationWatcher&) = delete;

  struct Passkey {};  // only start() constructs
  explicit TerminationWatcher(Passkey) {}

 private:
  void watch();

  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tollgard::app
