#pragma once
// The statistics as the application state shares them: one Stats behind a reader-writer lock.
// Writers hold the lock for one short update and never across a wait; /stats copies the
// whole store under the read lock and renders the copy after releasing it, so every value of
// one answer comes from the same moment. The lock is never exposed, so no caller can hold it
// together with the request counter's lock.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "server/stats/stats.hpp"

namespace tollgard::server::stats {

class SharedStats {
 public:
  // Runs `update(Stats&)` under the write lock: one or two record calls, nothing that waits.
  template <class Update>
  void record(Update&& update) {
    std::unique_lock lock(mutex_);
    std::forward<Update>(update)(stats_);
  }

  Stats snapshot() const {
    std::shared_lock lock(mutex_);
    return stats_;
  }

 private:
  mutable std::shared_mutex mutex_;
  Stats stats_;
};

}  // namespace tollgard::server::stats
