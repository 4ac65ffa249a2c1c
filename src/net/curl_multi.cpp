#include "net/curl_multi.hpp"

#include <boost/asio/post.hpp>
#include <vector>

#include "net/curl_transfer.hpp"
#include "util/log.hpp"

namespace tollgard::net {

namespace asio = boost::asio;

// The socket libcurl asked to watch. Ready handlers hold the Watch, so a handler that fires
// after libcurl stopped watching (or after the fd number was reused for a new Watch) sees
// `removed` and does nothing.
struct CurlMulti::Watch {
  curl_socket_t socket;
  std::optional<asio::posix::stream_descriptor> descriptor;
  int what = 0;  // CURL_POLL_IN / OUT / INOUT
  bool read_pending = false;
  bool write_pending = false;
  bool removed = false;
};

namespace {

constexpr std::string_view kNetTarget = "tollgard::net";

bool wants(int what, int direction) {
  return direction == CURL_CSELECT_IN ? (what == CURL_POLL_IN || what == CURL_POLL_INOUT)
                                      : (what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
}

}  // namespace

std::shared_ptr<CurlMulti> CurlMulti::of(asio::io_context& context) {
  return asio::use_service<CurlMultiService>(context).multi();
}

CurlMulti::CurlMulti(Executor executor) : executor_(std::move(executor)) {
  timer_.emplace(executor_);
  // Registers the descriptor service before the service that owns this multi, so that it is
  // shut down after the multi has let go of its descriptors.
  asio::posix::stream_descriptor registers_descriptor_service(executor_);
}

CurlMulti::~CurlMulti() {
  if (handle_) curl_multi_cleanup(handle_);
  if (sessions_) curl_share_cleanup(sessions_);
}

CURLM* CurlMulti::handle() {
  if (!handle_) {
    handle_ = curl_multi_init();
    if (handle_) {
      curl_multi_setopt(handle_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::socket_callback);
      curl_multi_setopt(handle_, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(handle_, CURLMOPT_TIMERFUNCTION, &CurlMulti::timer_callback);
      curl_multi_setopt(handle_, CURLMOPT_TIMERDATA, this);
    }
  }
  if (!sessions_) {
    sessions_ = curl_share_init();
    // Without the share a transfer still works, only without resuming earlier sessions.
    if (sessions_ &&
        curl_share_setopt(sessions_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      curl_share_cleanup(sessions_);
      sessions_ = nullptr;
    }
  }
  return handle_;
}

CURLMcode CurlMulti::add(CurlTransfer& transfer) {
  if (stopped_) return CURLM_BAD_HANDLE;
  CURLM* multi = handle();
  if (!multi) return CURLM_OUT_OF_MEMORY;
  if (sessions_) curl_easy_setopt(transfer.easy_, CURLOPT_SHARE, sessions_);
  const CURLMcode code = curl_multi_add_handle(multi, transfer.easy_);
  if (code == CURLM_OK) {
    attached_.insert(&transfer);
    transfer.attached_ = true;
    // libcurl sizes its pool at four times the transfers attached when a connection comes
    // back, so after a burst the last transfers to finish close most of the idle connections
    // and the next burst connects afresh (every fifth request at 64 concurrent clients). The
    // pool keeps as many connections as were ever in use at once instead; idle ones still
    // expire after the idle time-out.
    if (attached_.size() > peak_attached_) {
      peak_attached_ = attached_.size();
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(peak_attached_));
    }
  }
  return code;
}

void CurlMulti::remove(CurlTransfer& transfer) {
  if (!transfer.attached_) return;
  transfer.attached_ = false;
  attached_.erase(&transfer);
  curl_multi_remove_handle(handle_, transfer.easy_);
}

std::vector<CurlTransferWaiter> CurlMulti::stop() {
  std::vector<CurlTransferWaiter> waiters;
  if (stopped_) return waiters;
  stopped_ = true;
  for (CurlTransfer* transfer : attached_) {
    transfer->attached_ = false;
    curl_multi_remove_handle(handle_, transfer->easy_);
    if (auto waiter = transfer->abandon()) waiters.push_back(std::move(*waiter));
  }
  attached_.clear();
  if (handle_) {
    curl_multi_cleanup(handle_);
    handle_ = nullptr;
  }
  for (auto& [socket, watch] : watches_) {
    watch->removed = true;
    if (watch->descriptor) watch->descriptor->release();
    watch->descriptor.reset();
  }
  watches_.clear();
  timer_.reset();
  return waiters;
}

void CurlMulti::drive(curl_socket_t socket, int events) {
  if (stopped_ || !handle_) return;
  int running = 0;
  curl_multi_socket_action(handle_, socket, events, &running);
  finish_done_transfers();
}

void CurlMulti::finish_done_transfers() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(handle_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    CurlTransfer* transfer = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
    const CURLcode result = message->data.result;
    // The message is invalid once its handle is removed.
    remove(*transfer);
    transfer->finish(result);
  }
}

void CurlMulti::watch(curl_socket_t socket, int what) {
  auto& slot = watches_[socket];
  if (!slot) {
    auto watch = std::make_shared<Watch>();
    watch->socket = socket;
    boost::system::error_code error;
    watch->descriptor.emplace(executor_);
    watch->descriptor->assign(socket, error);
    if (error) {
      log::error(kNetTarget, "Cannot watch an outbound connection's socket: {}", error.message());
      watch->descriptor.reset();
      watches_.erase(socket);
      return;
    }
    slot = std::move(watch);
  }
  const std::shared_ptr<Watch> watch = slot;
  watch->what = what;
  if (wants(what, CURL_CSELECT_IN) && !watch->read_pending) arm(watch, CURL_CSELECT_IN);
  if (wants(what, CURL_CSELECT_OUT) && !watch->write_pending) arm(watch, CURL_CSELECT_OUT);
}

void CurlMulti::forget(curl_socket_t socket) {
  const auto found = watches_.find(socket);
  if (found == watches_.end()) return;
  Watch& watch = *found->second;
  watch.removed = true;
  // release() cancels the pending waits and gives the fd back to libcurl, which closes it.
  if (watch.descriptor) watch.descriptor->release();
  watch.descriptor.reset();
  watches_.erase(found);
}

void CurlMulti::arm(const std::shared_ptr<Watch>& watch, int direction) {
  (direction == CURL_CSELECT_IN ? watch->read_pending : watch->write_pending) = true;
  auto on_ready = [self = shared_from_this(), watch, direction](boost::system::error_code error) {
    std::lock_guard lock(self->mutex_);
    self->on_ready(watch, direction, error);
  };
  // Asio registers descriptors edge-triggered, yet readiness that arrived while no wait of this
  // direction was queued (libcurl wanted only the other one, or read a bounded amount and left
  // the rest) is not lost: Asio starts each such wait with EPOLL_CTL_MOD, and the kernel then
  // reports readiness that is already there. So no check of the socket precedes the wait (it
  // was one system call per wait, several per transfer and one per streamed event).
  watch->descriptor->async_wait(direction == CURL_CSELECT_IN
                                    ? asio::posix::stream_descriptor::wait_read
                                    : asio::posix::stream_descriptor::wait_write,
                                std::move(on_ready));
}

void CurlMulti::on_ready(const std::shared_ptr<Watch>& watch, int direction,
                         boost::system::error_code error) {
  (direction == CURL_CSELECT_IN ? watch->read_pending : watch->write_pending) = false;
  if (watch->removed || stopped_ || error == asio::error::operation_aborted) return;
  if (!wants(watch->what, direction)) return;
  drive(watch->socket, error ? direction | CURL_CSELECT_ERR : direction);
  // libcurl may have stopped watching the socket while it ran (watch->removed), or may still
  // want this direction, in which case the wait is renewed here: libcurl only calls the socket
  // callback when its wishes change.
  if (!watch->removed && !stopped_ && wants(watch->what, direction)) {
    const bool pending = direction == CURL_CSELECT_IN ? watch->read_pending : watch->write_pending;
    if (!pending) arm(watch, direction);
  }
}

// Every change of the earliest timer of the io_context costs a system call (the reactor's
// timerfd), and libcurl moves its deadline several times per transfer. Two rules keep that off
// the request path, both resting on libcurl accepting an early time-out call: such a call finds
// nothing due and tells the deadline again (it forgets the last one it told).
// - A time-out due now is a posted call, not a timer (libcurl forbids driving the multi from
//   inside its callback, so it cannot run here).
// - A timer already armed no later than the new deadline stays: at worst it fires early.
void CurlMulti::set_timer(long timeout_ms) {
  if (!timer_) return;
  if (timeout_ms < 0) {
    timer_->cancel();
    timer_armed_ = false;
    return;
  }
  if (timeout_ms == 0) {
    asio::post(executor_, [self = shared_from_this()] {
      std::lock_guard lock(self->mutex_);
      self->drive(CURL_SOCKET_TIMEOUT, 0);
    });
    return;
  }
  const auto deadline =
      asio::steady_timer::clock_type::now() + std::chrono::milliseconds(timeout_ms);
  if (timer_armed_ && timer_->expiry() <= deadline) return;
  timer_->expires_at(deadline);
  timer_armed_ = true;
  timer_->async_wait([self = shared_from_this()](boost::system::error_code error) {
    if (error == asio::error::operation_aborted) return;
    std::lock_guard lock(self->mutex_);
    // A wait that completed just before being replaced still lands here; thinking the timer
    // unarmed only costs one more arming.
    self->timer_armed_ = false;
    self->drive(CURL_SOCKET_TIMEOUT, 0);
  });
}

int CurlMulti::socket_callback(CURL*, curl_socket_t socket, int what, void* self, void*) {
  auto* multi = static_cast<CurlMulti*>(self);
  if (what == CURL_POLL_REMOVE) {
    multi->forget(socket);
  } else {
    multi->watch(socket, what);
  }
  // Never -1: libcurl would then abort every transfer in progress on this worker. A socket
  // that cannot be watched leaves only its own transfer to end at its time limit.
  return 0;
}

int CurlMulti::timer_callback(CURLM*, long timeout_ms, void* self) {
  static_cast<CurlMulti*>(self)->set_timer(timeout_ms);
  return 0;
}

CurlMultiService::CurlMultiService(asio::io_context& context)
    : asio::execution_context::service(context),
      multi_(std::make_shared<CurlMulti>(context.get_executor())) {}

void CurlMultiService::shutdown() {
  std::vector<CurlTransferWaiter> waiters;
  {
    std::lock_guard lock(multi_->mutex());
    waiters = multi_->stop();
  }
  // The coroutines that waited belong to a context that is shutting down: they are destroyed
  // with their frames, never resumed. Their frames own transfers whose destructors take the
  // lock, hence outside it.
  waiters.clear();
}

}  // namespace tollgard::net
