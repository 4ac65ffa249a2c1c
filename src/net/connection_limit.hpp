#pragma once
// The server's open connections, counted against its limit. The listener takes a slot for each
// connection it accepts and stops accepting while every slot is taken; a connection gives its
// slot back when its socket closes. Plain header: no Asio, so that a connection adapter can
// carry a slot without knowing the listener.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace tollgard::net {

class ConnectionLimit : public std::enable_shared_from_this<ConnectionLimit> {
 public:
  // Held by one connection for as long as its socket is open. Move-only; giving it back twice
  // is harmless.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

    void release();

   private:
    friend class ConnectionLimit;
    explicit Slot(std::shared_ptr<ConnectionLimit> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<ConnectionLimit> owner_;
  };

  // `on_room` runs, on the thread that closed the connection, whenever a slot comes back while
  // every slot was taken: it wakes a listener waiting at the limit.
  ConnectionLimit(std::size_t limit, std::function<void()> on_room);

  std::size_t open() const { return open_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }
  bool full() const { return open() >= limit_; }

  // Counts one more open connection; the listener calls it for each accepted socket.
  Slot take();
  // From now on `on_room` is not called: the server is going away and the listener with it.
  void silence() { silenced_.store(true); }

 private:
  void give_back();

  std::atomic<std::size_t> open_{0};
  const std::size_t limit_;
  std::function<void()> on_room_;
  std::atomic<bool> silenced_{false};
};

}  // namespace tollgard::net
