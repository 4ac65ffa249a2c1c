#include "app/termination_watcher.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <system_error>

#include "util/log_backend.hpp"

namespace tollgard::app {

namespace {

// Bounds the wait for the log file, so that a stuck disk cannot make the process ignore
// the signal that was meant to end it.
constexpr std::chrono::milliseconds kFlushLimit{5000};

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

[[noreturn]] void end_as_signal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  // Not reached: the default action of SIGINT and SIGTERM ends the process.
  _exit(128 + signal);
}

}  // namespace

Result<std::unique_ptr<TerminationWatcher>, std::string> TerminationWatcher::start() {
  const sigset_t set = termination_signals();
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return unexpected("cannot block the termination signals: " + std::string(std::strerror(rc)));
  }
  auto watcher = std::make_unique<TerminationWatcher>(Passkey{});
  try {
    watcher->thread_ = std::thread([w = watcher.get()] { w->watch(); });
  } catch (const std::system_error& e) {
    return unexpected("cannot start the signal thread: " + std::string(e.what()));
  }
  return watcher;
}

TerminationWatcher::~TerminationWatcher() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  // Wakes sigwait; the flag tells the thread this is no request to end the process.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void TerminationWatcher::watch() {
  const sigset_t set = termination_signals();
  while (true) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (stopping_.load()) return;
    log::flush(kFlushLimit);
    end_as_signal(signal);
  }
}

}  // namespace tollgard::app
