// Records go to the installed backend (util/log_backend.hpp); until one is installed,
// records at INFO and above go to standard error unformatted, so that nothing is silently
// lost during start-up or in tests.
#include "util/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "util/log_backend.hpp"

namespace tollgard::log {

namespace {

// The process-wide logging facility: by nature the one piece of shared state every module
// writes to. Reading the backend is one atomic load; the mutex guards installation and the
// test observer only.
struct Facility {
  std::mutex mutex;
  Observer observer;
  std::atomic<bool> has_observer{false};
  std::vector<std::shared_ptr<Backend>> installed;  // kept alive until the process ends
  std::atomic<Backend*> current{nullptr};

  ~Facility() { current.store(nullptr); }
};

Facility& facility() {
  static Facility instance;
  return instance;
}

}  // namespace

void set_observer(Observer o) {
  auto& f = facility();
  std::lock_guard lock(f.mutex);
  f.has_observer.store(static_cast<bool>(o), std::memory_order_release);
  f.observer = std::move(o);
}

void install(std::shared_ptr<Backend> backend) {
  auto& f = facility();
  std::lock_guard lock(f.mutex);
  f.current.store(backend.get(), std::memory_order_release);
  f.installed.push_back(std::move(backend));
}

bool flush(std::chrono::milliseconds limit) {
  if (Backend* backend = facility().current.load(std::memory_order_acquire)) {
    return backend->flush(limit);
  }
  std::fflush(stderr);
  return true;
}

bool enabled(std::string_view target, Level level) {
  if (Backend* backend = facility().current.load(std::memory_order_acquire)) {
    return backend->enabled(target, level);
  }
  return level >= Level::info;
}

void write(std::string_view target, Level level, std::string_view message) {
  auto& f = facility();
  if (f.has_observer.load(std::memory_order_acquire)) {
    std::lock_guard lock(f.mutex);
    if (f.observer) f.observer(target, level, message);
  }
  if (Backend* backend = f.current.load(std::memory_order_acquire)) {
    backend->write(target, level, message);
    return;
  }
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(target.size()), target.data(),
               static_cast<int>(message.size()), message.data());
}

}  // namespace tollgard::log
