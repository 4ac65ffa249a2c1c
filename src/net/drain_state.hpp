#pragma once
// A graceful stop of the server: whether it drains, and which connections are still busy with
// a request. An HTTP/1.1 connection is busy from the first bytes of a request until its answer
// is written; an HTTP/2 connection while it has open streams or frames of them still to write.
// Idle connections hold nothing up. Once draining, the server stops when the last busy
// connection becomes idle. Plain header, no Asio, so that both connection adapters carry it.
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>

namespace tollgard::net {

class DrainState {
 public:
  // Held by a connection while it is busy. Move-only; must not outlive its DrainState (the
  // connection's configuration owns both).
  class Busy {
   public:
    Busy(Busy&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Busy& operator=(Busy&&) = delete;
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    ~Busy() {
      if (owner_ != nullptr) owner_->release();
    }

   private:
    friend class DrainState;
    explicit Busy(DrainState* owner) : owner_(owner) {}
    DrainState* owner_;
  };

  Busy busy() {
    busy_.fetch_add(1, std::memory_order_seq_cst);
    return Busy(this);
  }

  bool draining() const { return draining_.load(std::memory_order_relaxed); }
  std::size_t busy_count() const { return busy_.load(std::memory_order_relaxed); }

  // Starts draining. `on_idle` runs once: at once when no connection is busy, else on the
  // thread whose connection is the last to become idle. False (and `on_idle` is dropped) when
  // draining had started already.
  bool start(std::function<void()> on_idle);

 private:
  void release();
  void notify_idle();

  std::atomic<std::size_t> busy_{0};
  // Both sides use sequentially consistent order: the last release sees draining_, or start()
  // sees no busy connection, so that the idle notice is never missed.
  std::atomic<bool> draining_{false};
  std::mutex mutex_;  // guards on_idle_, taken only once draining
  std::function<void()> on_idle_;
};

}  // namespace tollgard::net
