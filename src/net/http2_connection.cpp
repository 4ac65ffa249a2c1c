#include "net/http2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "net/call_handler.hpp"
#include "net/no_throw.hpp"
#include "net/request_target.hpp"
#include "net/response_framing.hpp"
#include "util/log.hpp"

namespace tollgard::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Frames are gathered up to this size before one write to the socket.
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;
// A connection without open streams keeps only buffers this small, so that idle
// connections stay cheap.
constexpr std::size_t kIdleBufferSize = 1024;

// Counts the connection's live streams: a stream lives while nghttp2 knows it or while its
// handler still runs, whichever ends later. Shared so that a stream may end after its
// connection object.
class LiveStream {
 public:
  explicit LiveStream(std::shared_ptr<std::uint32_t> count) : count_(std::move(count)) {
    ++*count_;
  }
  ~LiveStream() { --*count_; }
  LiveStream(const LiveStream&) = delete;
  LiveStream& operator=(const LiveStream&) = delete;

 private:
  std::shared_ptr<std::uint32_t> count_;
};

// One request stream. The connection's map owns it while nghttp2 knows the stream; the
// task serving it shares ownership, so either may end first.
struct Stream {
  Stream(std::int32_t stream_id, const asio::any_io_executor& executor,
         std::shared_ptr<std::uint32_t> live_count)
      : id(stream_id), live(std::move(live_count)), request_timer(executor), drained(executor) {}

  std::int32_t id;
  LiveStream live;
  Request request;
  std::size_t header_bytes = 0;
  bool closed = false;  // nghttp2 closed the stream (answered, reset, or connection gone)
  // The handler was started (once: at the end of the request, or early for a body that is
  // refused as too large), and it has not yet returned its answer.
  bool handler_started = false;
  bool handling = false;
  // Emitted when the stream closes while its handler runs: the handler and its upstream
  // transfer stop instead of working for a client that will never read the answer.
  asio::cancellation_signal cancel;

  // The request must be complete by this time: header_timeout after its first frame, then
  // body_timeout after its head, as on HTTP/1.1. Moved forward without touching the timer,
  // whose handler looks again when it fires.
  bool request_complete = false;
  asio::steady_timer::time_point request_deadline;
  asio::steady_timer request_timer;

  // The answer's body bytes that nghttp2's data source has not consumed yet. Holding at
  // most one chunk here is what bounds the memory of a streamed answer.
  std::string pending;
  std::size_t offset = 0;
  bool eof = false;       // nothing follows `pending`
  bool deferred = false;  // the data source is waiting for `pending` to be refilled
  // Cancelled (as a wake-up) when `pending` was consumed or the stream closed.
  asio::steady_timer drained;
  // The answer's watcher, told when the stream closes without error after the answer ended.
  std::unique_ptr<AnswerWatcher> watcher;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket socket, std::shared_ptr<const ConnectionConfig> config,
             ConnectionLimit::Slot slot, std::size_t worker)
      : stream_(std::move(socket)),
        config_(std::move(config)),
        slot_(std::move(slot)),
        worker_(worker),
        write_wake_(stream_.get_executor()),
        idle_(stream_.get_executor()),
        drain_(stream_.get_executor()) {}

  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  awaitable<void> run(std::string received);

 private:
  bool open_session();
  // Each task holds the connection (its unnamed first parameter) for as long as it runs.
  awaitable<void> write_loop(std::shared_ptr<Connection> /*self*/);
  awaitable<void> idle_watch(std::shared_ptr<Connection> /*self*/);
  awaitable<void> serve_stream(std::shared_ptr<Connection> self, std::shared_ptr<Stream> stream);
  awaitable<void> pump_body(std::unique_ptr<BodyStream> body, std::shared_ptr<Stream> stream);
  void start_handler(const std::shared_ptr<Stream>& stream);
  void end_stream(Stream& stream);
  void count_client_reset();
  void submit_response(Stream& stream, const Response& response, bool with_data);
  void watch_request(std::shared_ptr<Stream> stream);
  void wake_writer() { write_wake_.cancel(); }
  bool answers_owed() const {
    return answers_owed_after_input_ &&
           std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) {
             return entry.second->request_complete && !entry.second->closed;
           });
  }
  bool usable(const Stream& stream) const { return !closed_ && !stream.closed; }
  Stream* find(std::int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t flags, void* user);
  static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t length, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user);
  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                           void* user);

  beast::tcp_stream stream_;
  std::shared_ptr<const ConnectionConfig> config_;
  // Given back as the socket closes; handlers still finishing keep only this object alive.
  ConnectionLimit::Slot slot_;
  std::size_t worker_;  // Request::worker of every stream
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  asio::steady_timer write_wake_;
  // Expires idle_timeout after the last stream closed; never while a stream is open, so an
  // answer that streams slowly keeps its connection.
  asio::steady_timer idle_;
  // Bounds how long answers owed after the end of input may take; cancelled on close.
  asio::steady_timer drain_;
  bool reading_done_ = false;
  // Set when the input ended cleanly: complete requests are still answered.
  bool answers_owed_after_input_ = false;
  bool closed_ = false;  // the socket is closed; no session call may follow
  // Streams alive on this connection (see LiveStream), reset ones whose handler still runs
  // included: new streams beyond the limit are refused while they run.
  std::shared_ptr<std::uint32_t> live_streams_ = std::make_shared<std::uint32_t>(0);
  // Streams the client may still reset before it is told to calm down; spent by each stream
  // the client resets before its answer ended, earned back by each answer that ends.
  std::uint32_t reset_allowance_ = 0;
  bool settings_sent_ = false;  // the first write, which carries the server's SETTINGS, is out
  // Held while the connection has streams, until the frames that end them are written, so
  // that a drain waits for them.
  std::optional<DrainState::Busy> busy_;
  bool goaway_sent_ = false;  // the server drains and told the client so
};

// The stream limit the server enforces itself, refusing each stream beyond it with
// REFUSED_STREAM. nghttp2 would enforce an advertised limit on its own, but after the
// SETTINGS exchange it ends the whole connection (PROTOCOL_ERROR) for one stream too many;
// so nghttp2 is given a limit it never reaches and the clients see the real one.
constexpr std::uint32_t kSessionStreamLimit = std::numeric_limits<std::int32_t>::max();

// Writes `limit` as the value of SETTINGS_MAX_CONCURRENT_STREAMS in the server's SETTINGS frame
// at the start of `out` (the first bytes the connection sends), where the session put
// kSessionStreamLimit.
void advertise_stream_limit(std::string& out, std::uint32_t limit) {
  constexpr std::size_t kFrameHead = 9;
  constexpr std::size_t kEntry = 6;
  if (out.size() < kFrameHead || out[3] != NGHTTP2_SETTINGS) return;
  const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(out[0])) << 16) |
                             (static_cast<std::size_t>(static_cast<unsigned char>(out[1])) << 8) |
                             static_cast<unsigned char>(out[2]);
  for (std::size_t at = kFrameHead; at + kEntry <= kFrameHead + length && at + kEntry <= out.size();
       at += kEntry) {
    const unsigned id = (static_cast<unsigned>(static_cast<unsigned char>(out[at])) << 8) |
                        static_cast<unsigned char>(out[at + 1]);
    if (id != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) continue;
    for (std::size_t i = 0; i < 4; ++i) {
      out[at + 2 + i] = static_cast<char>((limit >> (8 * (3 - i))) & 0xff);
    }
  }
}

bool Connection::open_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Connection::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::on_stream_close);
  const int created = nghttp2_session_server_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) return false;
  reset_allowance_ = config_->options.max_concurrent_streams;

  const std::array<nghttp2_settings_entry, 2> settings = {{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kSessionStreamLimit},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(config_->options.header_limit)},
  }};
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) ==
         0;
}

awaitable<void> Connection::run(std::string received) {
  if (!open_session()) co_return;
  auto self = shared_from_this();
  stream_.expires_never();  // reads wait for the client; idleness is watched by idle_
  idle_.expires_after(config_->options.idle_timeout);
  asio::co_spawn(stream_.get_executor(), write_loop(self), LogTaskFailure{"HTTP/2 writer"});
  asio::co_spawn(stream_.get_executor(), idle_watch(self), LogTaskFailure{"HTTP/2 idle watch"});

  std::vector<std::uint8_t> buffer;
  bool client_finished = false;  // the client closed its sending side, nothing went wrong
  auto consumed = nghttp2_session_mem_recv(
      session_, reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
  while (consumed >= 0 && !closed_) {
    wake_writer();
    if (nghttp2_session_want_read(session_) == 0) break;
    if (!streams_.empty()) {
      buffer.resize(kReadSize);
    } else if (buffer.capacity() != kIdleBufferSize) {
      std::vector<std::uint8_t>(kIdleBufferSize).swap(buffer);
    }
    const auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer), kNoThrow);
    if (ec || closed_) {
      client_finished = ec == asio::error::eof;
      break;
    }
    consumed = nghttp2_session_mem_recv(session_, buffer.data(), n);
  }
  if (consumed < 0) {
    log::debug(log::kServerTarget, "HTTP/2 connection ended: {}",
               nghttp2_strerror(static_cast<int>(consumed)));
  }
  // The writer sends what is still queued (a GOAWAY, the last answers) and closes. A client
  // that closed only its sending side still reads, so the answers to the requests it
  // completed are owed to it and are sent before the connection closes.
  reading_done_ = true;
  answers_owed_after_input_ = client_finished && consumed >= 0;
  wake_writer();
  if (answers_owed_after_input_ && !closed_) {
    // ...but for no longer than a client may take to read an answer: one that keeps its
    // flow-control window shut would otherwise hold the connection for ever.
    drain_.expires_after(config_->options.write_timeout);
    co_await drain_.async_wait(kNoThrow);
    answers_owed_after_input_ = false;
    wake_writer();
  }
}

awaitable<void> Connection::write_loop(std::shared_ptr<Connection> /*self*/) {
  std::string out;
  for (;;) {
    out.clear();
    if (config_->drain->draining() && !goaway_sent_) {
      // The streams opened so far are served; the client opens no more on this connection,
      // which closes once they have ended (nghttp2 then wants neither to read nor to write).
      goaway_sent_ = true;
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
    }
    bool failed = false;
    while (out.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      // The pointer is valid only until the next call, so the bytes are copied out.
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (failed) break;
    if (!out.empty()) {
      if (!settings_sent_) {
        advertise_stream_limit(out, config_->options.max_concurrent_streams);
        settings_sent_ = true;
      }
      stream_.expires_after(config_->options.write_timeout);
      const auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), kNoThrow);
      if (ec) break;
      continue;
    }
    if ((reading_done_ && !answers_owed()) ||
        (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)) {
      break;
    }
    if (streams_.empty()) {
      busy_.reset();  // every frame of the last stream is written
      if (out.capacity() > kIdleBufferSize) std::string().swap(out);
    }
    write_wake_.expires_at(asio::steady_timer::time_point::max());
    co_await write_wake_.async_wait(kNoThrow);
  }

  closed_ = true;
  boost::system::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.close();
  slot_.release();
  // Wake every stream still producing so it lets go of its body; stop every handler.
  for (auto& [id, stream] : streams_) end_stream(*stream);
  streams_.clear();
  busy_.reset();
  idle_.cancel();
  drain_.cancel();
}

awaitable<void> Connection::idle_watch(std::shared_ptr<Connection> /*self*/) {
  while (!closed_) {
    const auto [ec] = co_await idle_.async_wait(kNoThrow);
    if (closed_) break;
    // A changed expiry cancels the wait; only a real expiry with no stream open ends it.
    if (!ec && streams_.empty() && idle_.expiry() <= asio::steady_timer::clock_type::now()) {
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      wake_writer();
      break;
    }
  }
}

// Without this a client could hold a stream, and with it the connection (whose idle timer
// waits while any stream is open), for ever by never finishing a request. The stream is reset
// with CANCEL; the connection and its other streams go on.
void Connection::watch_request(std::shared_ptr<Stream> stream) {
  stream->request_timer.expires_at(stream->request_deadline);
  stream->request_timer.async_wait(
      [self = shared_from_this(), stream](boost::system::error_code ec) {
        if (ec || stream->closed || stream->request_complete || self->closed_) return;
        if (asio::steady_timer::clock_type::now() < stream->request_deadline) {
          self->watch_request(stream);
          return;
        }
        nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
        self->wake_writer();
      });
}

void Connection::submit_response(Stream& stream, const Response& response, bool with_data) {
  const auto status = std::to_string(response.status);
  std::vector<nghttp2_nv> fields;
  fields.reserve(response.headers.size() + 2);
  const auto field = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  fields.push_back(field(":status", status));
  for (const auto& header : response.headers) {
    if (is_sendable_header(header)) fields.push_back(field(header.name, header.value));
  }
  std::string length;
  if (const auto* bytes = std::get_if<std::string>(&response.body);
      bytes != nullptr && sends_content_length(response.status)) {
    length = std::to_string(bytes->size());
    fields.push_back(field("content-length", length));
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &Connection::read_body;
  // nghttp2 copies the header fields before returning.
  const int rv = nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(),
                                         with_data ? &provider : nullptr);
  if (rv != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
  }
  wake_writer();
}

// Runs the handler of a stream whose request is complete, or whose body is refused as too
// large (the answer need not wait for the rest of it). Once per stream.
void Connection::start_handler(const std::shared_ptr<Stream>& stream) {
  if (stream->handler_started) return;
  stream->handler_started = true;
  stream->handling = true;
  // A body refused early is still read to its end, under its deadline.
  if (stream->request_complete) stream->request_timer.cancel();
  // The completion handler holds the stream, and with it the signal whose slot the task's
  // cancellation state uses: Asio still touches that slot after the task's own frame is gone.
  asio::co_spawn(
      stream_.get_executor(), serve_stream(shared_from_this(), stream),
      asio::bind_cancellation_slot(stream->cancel.slot(), [stream](std::exception_ptr failure) {
        LogTaskFailure{"HTTP/2 stream"}(failure);
      }));
}

// The stream is gone (closed by nghttp2, or with its connection): its producer lets go of the
// body, and a handler still working is cancelled.
void Connection::end_stream(Stream& stream) {
  stream.closed = true;
  stream.watcher.reset();
  stream.drained.cancel();
  stream.request_timer.cancel();
  if (stream.handling) {
    stream.handling = false;
    stream.cancel.emit(asio::cancellation_type::terminal);
  }
}

// A client that resets streams faster than their answers end makes the server start work it
// throws away; beyond its allowance the connection ends with ENHANCE_YOUR_CALM.
void Connection::count_client_reset() {
  if (reset_allowance_ > 0) {
    --reset_allowance_;
    return;
  }
  log::warn(log::kServerTarget,
            "HTTP/2 client resets streams faster than they are answered; "
            "closing its connection");
  nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  wake_writer();
}

awaitable<void> Connection::serve_stream(std::shared_ptr<Connection> /*self*/,
                                         std::shared_ptr<Stream> stream) {
  const bool head_request = stream->request.method == "HEAD";
  Response response = co_await call_handler(config_->handler, std::move(stream->request));
  // From here a reset lets go of the answer at its next chunk, as on HTTP/1.1; cancelling the
  // relay would read to the tap as an upstream failure.
  stream->handling = false;
  // The client reset the stream or left while the handler ran: the answer is dropped,
  // and with it any body stream.
  if (!usable(*stream)) co_return;
  stream->watcher = std::move(response.watcher);

  const bool body_allowed = !head_request && !status_has_no_body(response.status);
  if (auto* bytes = std::get_if<std::string>(&response.body)) {
    const bool with_data = body_allowed && !bytes->empty();
    submit_response(*stream, response, with_data);  // reads the length of the body
    // nghttp2 asks for the body only once the writer runs, after this.
    stream->pending = std::move(*bytes);
    stream->eof = true;
    co_return;
  }
  auto body = std::move(std::get<std::unique_ptr<BodyStream>>(response.body));
  const bool with_data = body_allowed && body != nullptr;
  submit_response(*stream, response, with_data);
  if (with_data) co_await pump_body(std::move(body), std::move(stream));
}

// Pulls the next chunk only once nghttp2 has taken the previous one, which happens only as
// the client's flow-control window allows: a slow client slows the producer.
awaitable<void> Connection::pump_body(std::unique_ptr<BodyStream> body,
                                      std::shared_ptr<Stream> stream) {
  for (;;) {
    BodyStream::Chunk chunk;
    try {
      chunk = co_await body->next();
    } catch (const std::exception& e) {
      chunk = failed_chunk(e);
    }
    if (!usable(*stream)) co_return;
    if (chunk.status == BodyStream::Status::failed) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
      wake_writer();
      co_return;
    }
    if (chunk.status == BodyStream::Status::chunk && chunk.bytes.empty()) continue;
    if (chunk.status == BodyStream::Status::end) {
      stream->eof = true;
    } else {
      stream->pending = std::move(chunk.bytes);
      stream->offset = 0;
    }
    if (stream->deferred) {
      stream->deferred = false;
      nghttp2_session_resume_data(session_, stream->id);
    }
    wake_writer();
    if (stream->eof) co_return;
    stream->drained.expires_at(asio::steady_timer::time_point::max());
    co_await stream->drained.async_wait(kNoThrow);
    if (!usable(*stream)) co_return;
  }
}

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  if (*self.live_streams_ >= self.config_->options.max_concurrent_streams) {
    // Unknown to the map, the stream's further frames are ignored until the reset goes out.
    nghttp2_submit_rst_stream(self.session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_REFUSED_STREAM);
    self.wake_writer();
    return 0;
  }
  if (self.streams_.empty()) self.idle_.expires_at(asio::steady_timer::time_point::max());
  if (!self.busy_) self.busy_.emplace(self.config_->drain->busy());
  auto stream = std::make_shared<Stream>(frame->hd.stream_id, self.stream_.get_executor(),
                                         self.live_streams_);
  stream->request.worker = self.worker_;
  stream->request.received_at = std::chrono::steady_clock::now();
  stream->request_deadline =
      asio::steady_timer::clock_type::now() + self.config_->options.header_timeout;
  self.streams_.emplace(frame->hd.stream_id, stream);
  self.watch_request(std::move(stream));
  return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t name_length, const std::uint8_t* value,
                          std::size_t value_length, std::uint8_t, void* user) {
  auto& self = *static_cast<Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* stream = self.find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  // Counted as HPACK does: name, value and 32 bytes of overhead per field.
  stream->header_bytes += name_length + value_length + 32;
  if (stream->header_bytes > self.config_->options.header_limit) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
  }
  const std::string_view key(reinterpret_cast<const char*>(name), name_length);
  const std::string_view text(reinterpret_cast<const char*>(value), value_length);
  Request& request = stream->request;
  if (key == ":method") {
    request.method = std::string(text);
  } else if (key == ":path") {
    set_target(request, text);
  } else if (key == "content-length") {
    // A declared body over the limit is refused now, not after it has been sent.
    std::uint64_t declared = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), declared);
    if (error == std::errc() && end == text.data() + text.size() &&
        declared > self.config_->options.body_limit) {
      request.body_too_large = true;
    }
    request.headers.push_back({std::string(key), std::string(text)});
  } else if (key == ":authority") {
    // Handlers read the host the same way whichever protocol the client spoke.
    request.headers.push_back({"host", std::string(text)});
  } else if (!key.empty() && key.front() != ':') {
    request.headers.push_back({std::string(key), std::string(text)});
  }
  return 0;
}

int Connection::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                              const std::uint8_t* data, std::size_t length, void* user) {
  auto& self = *static_cast<Connection*>(user);
  Stream* stream = self.find(stream_id);
  if (stream == nullptr) return 0;
  Request& request = stream->request;
  if (request.body_too_large) return 0;
  if (request.body.size() + length > self.config_->options.body_limit) {
    // The handler learns only that it was too long, and answers at once; the rest of the
    // body is discarded as it comes. The client is not reset once the answer is out (RST_STREAM
    // NO_ERROR would be the polite way): curl 7.88 takes that for a framing error and loses the
    // answer.
    request.body_too_large = true;
    std::string().swap(request.body);
    self.start_handler(self.streams_.at(stream_id));
    return 0;
  }
  request.body.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<Connection*>(user);
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    const auto it = self.streams_.find(frame->hd.stream_id);
    if (it != self.streams_.end()) self.count_client_reset();
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  const auto it = self.streams_.find(frame->hd.stream_id);
  if (it == self.streams_.end()) return 0;
  Stream& stream = *it->second;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    // The head is complete; the body has its own time from here.
    if (frame->hd.type == NGHTTP2_HEADERS) {
      stream.request_deadline =
          asio::steady_timer::clock_type::now() + self.config_->options.body_timeout;
      if (stream.request.body_too_large) self.start_handler(it->second);
    }
    return 0;
  }
  stream.request_complete = true;
  self.start_handler(it->second);
  return 0;
}

int Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                                void* user) {
  auto& self = *static_cast<Connection*>(user);
  const auto it = self.streams_.find(stream_id);
  if (it == self.streams_.end()) return 0;
  if (error_code == NGHTTP2_NO_ERROR && it->second->handler_started &&
      self.reset_allowance_ < self.config_->options.max_concurrent_streams) {
    ++self.reset_allowance_;  // an answer that ended
  }
  // Closed without error once the answer's last frame was handed to the session's writer.
  if (error_code == NGHTTP2_NO_ERROR && it->second->watcher) it->second->watcher->written();
  self.end_stream(*it->second);
  self.streams_.erase(it);
  if (self.streams_.empty()) self.idle_.expires_after(self.config_->options.idle_timeout);
  return 0;
}

ssize_t Connection::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                              std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                              void*) {
  auto& stream = *static_cast<Stream*>(source->ptr);
  const std::size_t available = stream.pending.size() - stream.offset;
  if (available == 0) {
    if (stream.eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    stream.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const std::size_t n = std::min(available, length);
  std::memcpy(buffer, stream.pending.data() + stream.offset, n);
  stream.offset += n;
  if (stream.offset == stream.pending.size()) {
    stream.pending.clear();
    stream.offset = 0;
    if (stream.eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else {
      stream.drained.cancel();  // the producer may pull the next chunk
    }
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

awaitable<void> serve_http2(asio::ip::tcp::socket socket, std::string received,
                            std::shared_ptr<const ConnectionConfig> config,
                            ConnectionLimit::Slot slot, std::size_t worker) {
  auto connection =
      std::make_shared<Connection>(std::move(socket), std::move(config), std::move(slot), worker);
  co_await connection->run(std::move(received));
}

}  // namespace tollgard::net
