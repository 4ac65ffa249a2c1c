/*
 * One thread takes the four blocked signals with sigwait and turns each into a handler call or the
 * end of the process. start() blocks the signals and launches that thread, while attach and detach
 * swap the handlers under mutex_, which is also held while a handler runs. Reload and stop
 * requests that come while nothing is attached are kept as flags for the next attach.
 */
#include "app/signal_watcher.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "util/log.hpp"
#include "util/log_backend.hpp"

namespace tollgard::app {

namespace {

// Bounds the wait for the log file, so that a stuck disk cannot make the process ignore
// the signal that was meant to end it.
constexpr std::chrono::milliseconds kFlushLimit{5000};

sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  return set;
}

// The default action is put back while the signal is still blocked in this thread; unblocking it
// then lets raise take effect here. The fallback status follows the shell's convention, for
// example 128 + 15 = 143 for SIGTERM.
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

Result<std::unique_ptr<SignalWatcher>, std::string> SignalWatcher::start() {
  const sigset_t set = watched_signals();
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return unexpected("cannot block the signals: " + std::string(std::strerror(rc)));
  }
  auto watcher = std::make_unique<SignalWatcher>(Passkey{});
  try {
    // The raw pointer stays valid when the unique_ptr moves to the caller, and the destructor
    // joins the thread before the object goes away.
    watcher->thread_ = std::thread([w = watcher.get()] { w->watch(); });
  } catch (const std::system_error& e) {
    return unexpected("cannot start the signal thread: " + std::string(e.what()));
  }
  return watcher;
}

SignalWatcher::~SignalWatcher() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  // Wakes sigwait; the flag tells the thread this is no request to end the process.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

// Pending requests are delivered with mutex_ held, so a handler that called attach or detach would
// deadlock.
void SignalWatcher::attach(Handlers handlers) {
  std::lock_guard lock(mutex_);
  handlers_ = std::move(handlers);
  attached_ = true;
  if (std::exchange(reload_pending_, false) && handlers_.reload) handlers_.reload();
  if (std::exchange(drain_pending_, false) && handlers_.drain) handlers_.drain();
}

void SignalWatcher::detach() {
  std::lock_guard lock(mutex_);
  attached_ = false;
  handlers_ = {};
}

void SignalWatcher::on_reload() {
  std::lock_guard lock(mutex_);
  if (!attached_) {
    reload_pending_ = true;
    return;
  }
  if (handlers_.reload) handlers_.reload();
}

void SignalWatcher::on_quit() {
  std::lock_guard lock(mutex_);
  if (quit_seen_) {
    log::warn(log::kMainTarget, "A second SIGQUIT: stopping at once");
    if (attached_ && handlers_.before_exit) handlers_.before_exit();
    log::flush(kFlushLimit);
    _exit(kSecondQuitStatus);
  }
  // Set even when nothing is attached, so a second SIGQUIT during start-up ends the process
  // instead of waiting for attach.
  quit_seen_ = true;
  if (!attached_) {
    drain_pending_ = true;
    return;
  }
  if (handlers_.drain) handlers_.drain();
}

void SignalWatcher::on_termination() {
  std::lock_guard lock(mutex_);
  if (attached_ && handlers_.before_exit) handlers_.before_exit();
}

void SignalWatcher::watch() {
  const sigset_t set = watched_signals();
  while (true) {
    int signal = 0;
    // Signals of one kind that arrive while a handler runs merge into one pending signal, so
    // several SIGHUPs may cause a single reload.
    if (sigwait(&set, &signal) != 0) continue;
    if (stopping_.load()) return;
    switch (signal) {
      case SIGHUP:
        on_reload();
        break;
      case SIGQUIT:
        on_quit();
        break;
      default:
        on_termination();
        log::flush(kFlushLimit);
        end_as_signal(signal);
    }
  }
}

}  // namespace tollgard::app
