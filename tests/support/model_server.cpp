/*
 * Runs a scripted HTTP server on a single io_context thread. Each accepted client gets a coroutine
 * that reads a request, records it, picks a reply by path, sends it while watching for the client
 * to leave, and settles the recorded outcome. Test threads meet that thread in ServerState: its
 * mutex guards the scripts, the recorded requests and the connection count, and its condition
 * variable wakes waiting tests. The functions at the end build the JSON bodies and server-sent
 * events that replies carry.
 */
#include "support/model_server.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include "net/reason_phrase.hpp"
#include "support/loopback_acceptor.hpp"
#include "types/json_writer.hpp"
#include "util/ascii_case.hpp"
#include "util/log.hpp"

namespace tollgard::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "tollgard::test";
// Completions arrive as a tuple that starts with the error code, so a lost connection is an
// ordinary value to test and not an exception.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Generous limits: tests send large conversations and many headers on purpose.
constexpr std::uint32_t kHeaderLimit = 1u << 20;
constexpr std::uint64_t kBodyLimit = std::uint64_t{64} << 20;
// The fixed id and creation time keep scripted bodies reproducible.
constexpr std::string_view kCompletionId = "chatcmpl-tollgard-test";
constexpr std::uint64_t kCreated = 1700000000;

// Completion handler of the spawned coroutines. It also runs when one ends normally, and then the
// pointer is null.
void report_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::error(kTarget, "model server task failed: {}", e.what());
  }
}

}  // namespace

namespace detail {

// Shared by the io thread and the test threads. The containers and the counter are touched only
// under `mutex`; the acceptor is used by the io thread once that has started.
struct ServerState {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // The transparent comparator lets choose() look a path up by string_view without building a
  // string.
  std::map<std::string, std::deque<ReplyFunction>, std::less<>> queues;
  std::map<std::string, ReplyFunction, std::less<>> defaults;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;

  // Declared after the recorded state: destroying the io_context destroys the suspended
  // connection coroutines, and that must happen while the state they point to still lives.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  // stop() makes run() return without finishing open conversations, and the join must come before
  // any member is destroyed. The thread is not joinable when the ModelServer constructor threw
  // before starting it, for example because listening failed.
  ~ServerState() {
    io.stop();
    if (thread.joinable()) thread.join();
  }

  // Returns the count before the increment, so connections are numbered from 0.
  std::size_t count_connection() {
    std::lock_guard lock(mutex);
    return connections++;
  }

  // The returned id is an index into `requests`. It stays valid for settle() because the vector
  // only grows, even when it reallocates.
  std::size_t record(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    changed.notify_all();
    return requests.size() - 1;
  }

  void settle(std::size_t id, Outcome outcome) {
    std::lock_guard lock(mutex);
    requests[id].outcome = outcome;
    changed.notify_all();
  }

  // The reply function runs without the lock, so it may read the recorded requests.
  Reply choose(const RecordedRequest& request) {
    ReplyFunction script;
    {
      std::lock_guard lock(mutex);
      const auto path = request.path();
      // A drained queue stays in the map, so its emptiness is checked too; otherwise the default
      // for that path would never be reached.
      if (auto queue = queues.find(path); queue != queues.end() && !queue->second.empty()) {
        // A queued script is used once and can be moved out, while a default is copied below
        // because it serves again.
        script = std::move(queue->second.front());
        queue->second.pop_front();
      } else if (auto fallback = defaults.find(path); fallback != defaults.end()) {
        script = fallback->second;
      }
    }
    if (!script) {
      return Reply::error(404, "no reply scripted for " + std::string(request.path()), "not_found");
    }
    // A throwing script becomes a 500 with its message, so the client sees the cause instead of a
    // dropped connection. The script runs on the io thread, so one that blocks holds up every
    // other connection as well.
    try {
      return script(request);
    } catch (const std::exception& e) {
      return Reply::error(500, std::string("reply function failed: ") + e.what(), "server_error");
    }
  }
};

}  // namespace detail

namespace {

using detail::ServerState;

// The expiry is the latest time the clock can express, so in practice this ends only through
// cancellation.
awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await timer.async_wait(kNoThrow);
}

// Completes when the client closes its side or the connection fails. Bytes that arrive
// instead (a pipelined next request) are kept in `buffer` for the next parse, and the
// watch goes on silently until cancelled. A client that half-closes after its request
// counts as gone: the clients these tests drive never do. The socket and buffer live in
// the caller's frame, which awaits this coroutine before it ends.
awaitable<void> watch_client(tcp::socket& socket, beast::flat_buffer& buffer) {
  auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), kNoThrow);
  if (!ec) {
    // Without the commit these bytes would be lost to the next async_read_header, which starts
    // from the same buffer.
    buffer.commit(n);
    co_await wait_forever();
  } else if (ec == asio::error::operation_aborted) {
    // Our own close or a cancellation, not the client leaving.
    co_await wait_forever();
  }
}

// Headers set by a script are sent as they are. If one announces a close, serve_connection must
// really close after the reply, and this is how it finds out.
bool announces_close(const net::Headers& headers) {
  for (const auto& h : headers) {
    if (equals_ignoring_case(h.name, "connection") && equals_ignoring_case(h.value, "close")) {
      return true;
    }
  }
  return false;
}

std::string render_head(const Reply& reply, bool announce_close) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " ";
  head += net::reason_phrase(reply.status);
  head += "\r\n";
  for (const auto& h : reply.headers) head += h.name + ": " + h.value + "\r\n";
  switch (reply.framing) {
    case Framing::content_length: {
      std::uint64_t total = 0;
      for (const auto& piece : reply.body) total += piece.bytes.size();
      // Normally the sum of the pieces: 3 and 4 bytes give 7. A declared length replaces the sum
      // even when it disagrees with the body, which lets a test promise more bytes than it sends.
      head += "content-length: " + std::to_string(reply.declared_length.value_or(total)) + "\r\n";
      if (announce_close) head += "connection: close\r\n";
      break;
    }
    case Framing::chunked:
      head += "transfer-encoding: chunked\r\n";
      if (announce_close) head += "connection: close\r\n";
      break;
    // Here the end of the connection marks the end of the body, so the header is written whatever
    // the caller asked for.
    case Framing::close:
      head += "connection: close\r\n";
      break;
  }
  head += "\r\n";
  return head;
}

// Errors are ignored because the peer may have gone already, or the socket may have been closed by
// an earlier call.
void close_socket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// Writes the scripted answer; the caller runs it beside watch_client, which cancels it
// when the client leaves.
awaitable<Outcome> send_reply(tcp::socket& socket, Reply reply, bool announce_close) {
  // Sent on its own before any piece, so a client can receive the head while the first piece is
  // still delayed. The string lives in the coroutine frame, as the asynchronous write needs.
  const auto head = render_head(reply, announce_close);
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kNoThrow); ec) {
    co_return Outcome::client_gone;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (const auto& piece : reply.body) {
    // The delay comes before its piece, so a delay on the first piece separates the head from the
    // body.
    if (piece.delay.count() > 0) {
      timer.expires_after(piece.delay);
      if (auto [ec] = co_await timer.async_wait(kNoThrow); ec) co_return Outcome::client_gone;
    }
    boost::system::error_code ec;
    if (reply.framing == Framing::chunked) {
      // An empty chunk would end the body, so an empty piece sends nothing.
      if (piece.bytes.empty()) continue;
      char size_line[24];
      // A 64-bit size takes at most 16 hex digits, and two places are held back for the line end.
      // A piece of 26 bytes gives "1a\r\n".
      const auto size_end =
          std::to_chars(size_line, size_line + sizeof size_line - 2, piece.bytes.size(), 16).ptr;
      size_end[0] = '\r';
      size_end[1] = '\n';
      // These buffers only refer to the bytes. size_line and the piece must therefore outlive the
      // write, which they do because the coroutine waits for it within this iteration.
      const std::array<asio::const_buffer, 3> chunk = {
          asio::buffer(size_line, static_cast<std::size_t>(size_end + 2 - size_line)),
          asio::buffer(piece.bytes), asio::buffer("\r\n", 2)};
      std::tie(ec, std::ignore) = co_await asio::async_write(socket, chunk, kNoThrow);
    } else {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(socket, asio::buffer(piece.bytes), kNoThrow);
    }
    if (ec) co_return Outcome::client_gone;
  }
  switch (reply.ending) {
    case Ending::finish:
      // Only chunked and close framing need an action to end the body; with a content length the
      // client counts the bytes. The explicit 5 leaves out the literal's terminating zero.
      if (reply.framing == Framing::chunked) {
        if (auto [ec, n] =
                co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), kNoThrow);
            ec) {
          co_return Outcome::client_gone;
        }
      } else if (reply.framing == Framing::close) {
        close_socket(socket);
      }
      co_return Outcome::answered;
    case Ending::cut:
      // With chunked framing the final zero chunk is missing here, so the client can tell that the
      // body was broken off.
      close_socket(socket);
      co_return Outcome::cut;
    case Ending::stall:
      // Holds the connection open with the body unfinished. In the race in serve_connection,
      // watch_client ends first and cancels this wait.
      co_await wait_forever();
      co_return Outcome::client_gone;
  }
  co_return Outcome::answered;
}

// Says nothing when the peer has closed or the read was cancelled, as nobody is left to read an
// answer. Otherwise it answers 413 for an exceeded limit and 400 for anything else. The caller
// ends the connection in both cases.
awaitable<void> refuse_malformed(tcp::socket& socket, boost::system::error_code ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
    co_return;
  }
  const bool too_large = ec == http::error::body_limit || ec == http::error::header_limit;
  Reply refusal = Reply::whole(too_large ? 413 : 400, {{"content-type", "text/plain"}},
                               "model server could not read the request: " + ec.message());
  const auto head = render_head(refusal, true);
  // front() is valid because the message starts with fixed text: Reply::whole adds a piece only
  // for a non-empty body.
  const std::array<asio::const_buffer, 2> answer = {asio::buffer(head),
                                                    asio::buffer(refusal.body.front().bytes)};
  co_await asio::async_write(socket, answer, kNoThrow);
}

RecordedRequest to_record(http::request<http::string_body>&& message, std::size_t connection) {
  RecordedRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    // Lower-casing here is what allows header_values() to compare names exactly. Repeated headers
    // are kept as separate entries.
    request.headers.push_back({to_lower_ascii(field.name_string()), std::string(field.value())});
  }
  request.body = std::move(message.body());
  request.connection = connection;
  return request;
}

awaitable<void> serve_connection(ServerState& state, tcp::socket socket, std::size_t connection) {
  // Lives across the loop because it may already hold the start of the next request. The parser,
  // in contrast, handles one message and is made anew each time.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    // The head is read separately so that an Expect header can be answered before the server waits
    // for the body.
    if (auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, kNoThrow); ec) {
      co_await refuse_malformed(socket, ec);
      co_return;
    }
    // Beast does not answer this by itself; without it clients wait before sending a body.
    if (equals_ignoring_case(parser.get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinue), kNoThrow);
          ec) {
        co_return;
      }
    }
    // A request without a body is complete once its head is parsed, and there is nothing more to
    // read.
    if (!parser.is_done()) {
      if (auto [ec, n] = co_await http::async_read(socket, buffer, parser, kNoThrow); ec) {
        co_await refuse_malformed(socket, ec);
        co_return;
      }
    }
    auto message = parser.release();
    // Read before to_record takes the message over.
    const bool client_keeps_alive = message.keep_alive();
    const auto request = to_record(std::move(message), connection);
    // Recording comes before choosing, so a reply function that looks at the recorded requests
    // finds its own among them.
    const auto id = state.record(request);
    Reply reply = state.choose(request);

    if (reply.action == Action::hang_up) {
      close_socket(socket);
      state.settle(id, Outcome::hung_up);
      co_return;
    }
    if (reply.action == Action::silence) {
      // wait_forever never wins this race, so the line ends when watch_client sees the client
      // leave. No byte is sent.
      co_await (wait_forever() || watch_client(socket, buffer));
      state.settle(id, Outcome::client_gone);
      co_return;
    }
    // Worked out before the next statement moves `reply` away. The connection is reused only if
    // the client allows it, the body ends without a close, and no header announced one.
    const bool keep_alive = client_keeps_alive && reply.framing != Framing::close &&
                            reply.ending == Ending::finish && !announces_close(reply.headers);
    // Whichever side finishes first cancels the other. Index 0 means that send_reply finished and
    // its own outcome counts; otherwise the client left during the reply.
    auto first = co_await (send_reply(socket, std::move(reply), !client_keeps_alive) ||
                           watch_client(socket, buffer));
    const auto outcome = first.index() == 0 ? std::get<0>(first) : Outcome::client_gone;
    state.settle(id, outcome);
    // After Ending::cut or close framing the socket is closed already, and the second close does
    // no harm because close_socket ignores errors.
    if (outcome != Outcome::answered || !keep_alive) {
      close_socket(socket);
      co_return;
    }
  }
}

awaitable<void> accept_connections(ServerState& state) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backoff(executor);
  for (;;) {
    auto [ec, socket] = co_await state.acceptor.async_accept(kNoThrow);
    if (ec == asio::error::operation_aborted || !state.acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or similar: let connections finish before trying again.
      log::warn(kTarget, "model server accept failed: {}", ec.message());
      backoff.expires_after(std::chrono::milliseconds(10));
      co_await backoff.async_wait(kNoThrow);
      continue;
    }
    boost::system::error_code ignored;
    // Sends small pieces at once. With Nagle's algorithm the kernel could hold them back and blur
    // the scripted pacing.
    socket.set_option(tcp::no_delay(true), ignored);
    // Connections share the one io thread: they interleave at each co_await and never run in
    // parallel.
    asio::co_spawn(executor, serve_connection(state, std::move(socket), state.count_connection()),
                   report_failure);
  }
}

}  // namespace

// --- Reply -------------------------------------------------------------------------------

Reply Reply::whole(unsigned status, net::Headers headers, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers = std::move(headers);
  // An empty body adds no piece, so the reply has a computed length of 0 and only its head is
  // sent.
  if (!body.empty()) reply.body.push_back({std::move(body), {}});
  return reply;
}

Reply Reply::json(unsigned status, std::string body) {
  return whole(status, {{"content-type", "application/json"}}, std::move(body));
}

Reply Reply::chat_completion(std::string_view content, std::string_view model,
                             std::optional<Usage> usage) {
  return json(200, chat_completion_body(content, model, usage));
}

Reply Reply::error(unsigned status, std::string_view message, std::string_view type) {
  return json(status, error_body(status, message, type));
}

Reply Reply::context_overflow() { return json(400, context_overflow_body()); }

// Each string becomes a piece, and so an HTTP chunk of its own. How the caller divides the text
// decides the chunk borders, which need not match event borders.
Reply Reply::event_stream(std::vector<std::string> chunks) {
  Reply reply;
  reply.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  reply.framing = Framing::chunked;
  reply.body.reserve(chunks.size());
  for (auto& chunk : chunks) reply.body.push_back({std::move(chunk), {}});
  return reply;
}

Reply Reply::cut_stream(std::vector<std::string> chunks) {
  // with_ending returns an lvalue reference; without the move, the temporary reply and all its
  // pieces would be copied.
  return std::move(event_stream(std::move(chunks)).with_ending(Ending::cut));
}

// With no pieces, send_reply writes the head and goes straight to the stall.
Reply Reply::stall_after_head() { return std::move(event_stream({}).with_ending(Ending::stall)); }

Reply Reply::silence() {
  Reply reply;
  reply.action = Action::silence;
  return reply;
}

Reply Reply::hang_up() {
  Reply reply;
  reply.action = Action::hang_up;
  return reply;
}

Reply& Reply::with_status(unsigned code) {
  status = code;
  return *this;
}

Reply& Reply::with_header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

Reply& Reply::with_framing(Framing how) {
  framing = how;
  return *this;
}

Reply& Reply::with_ending(Ending how) {
  ending = how;
  return *this;
}

// Changes only the pieces present now, so it must be called after the body is filled. Three pieces
// paced at 20 ms take about 60 ms.
Reply& Reply::paced(std::chrono::milliseconds delay) {
  for (auto& piece : body) piece.delay = delay;
  return *this;
}

// --- RecordedRequest ---------------------------------------------------------------------

std::string_view RecordedRequest::path() const {
  // "/v1/models?limit=5" gives "/v1/models". Without a '?' find returns npos and the whole target
  // is taken. The view points into this record and must not outlive it.
  return std::string_view(target).substr(0, target.find('?'));
}

std::string_view RecordedRequest::query() const {
  const auto mark = target.find('?');
  return mark == std::string::npos ? std::string_view() : std::string_view(target).substr(mark + 1);
}

std::optional<std::string_view> RecordedRequest::header(std::string_view lower_name) const {
  return net::find_header(headers, lower_name);
}

// Collects the value of each repetition of a header, as views into this record; the name must be
// given in lower case.
std::vector<std::string_view> RecordedRequest::header_values(std::string_view lower_name) const {
  std::vector<std::string_view> values;
  for (const auto& h : headers) {
    if (h.name == lower_name) values.push_back(h.value);
  }
  return values;
}

// --- ModelServer -------------------------------------------------------------------------

ModelServer::ModelServer() : state_(std::make_unique<detail::ServerState>()) {
  // Listening starts before the thread does, so the port is known and clients can connect once the
  // constructor returns.
  state_->port = listen_on_loopback(state_->acceptor);
  // Spawned before run() is called: an io_context without work would return from run() at once.
  asio::co_spawn(state_->io, accept_connections(*state_), report_failure);
  state_->thread = std::thread([&io = state_->io] { io.run(); });
}

// The work happens in ~ServerState, which stops the loop and joins the thread.
ModelServer::~ModelServer() = default;

std::uint16_t ModelServer::port() const { return state_->port; }

std::string ModelServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

std::string ModelServer::url(std::string_view target) const {
  return base_url() + std::string(target);
}

void ModelServer::enqueue(std::string path, Reply reply) {
  // A fixed reply becomes a function that returns a copy on each call. Naming ReplyFunction
  // explicitly selects the overload below.
  enqueue(std::move(path),
          ReplyFunction([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

// Replies for one path are used in the order they were added. The path must not include a query,
// because choose() looks up the target only up to the '?'.
void ModelServer::enqueue(std::string path, ReplyFunction reply) {
  std::lock_guard lock(state_->mutex);
  state_->queues[std::move(path)].push_back(std::move(reply));
}

void ModelServer::set_default(std::string path, Reply reply) {
  set_default(std::move(path),
              ReplyFunction([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

// Replaces an earlier default for the path. It answers whenever the queue for that path is empty,
// any number of times.
void ModelServer::set_default(std::string path, ReplyFunction reply) {
  std::lock_guard lock(state_->mutex);
  state_->defaults[std::move(path)] = std::move(reply);
}

// Returns a copy, so the caller can read it without the lock while the server keeps recording.
std::vector<RecordedRequest> ModelServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t ModelServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

namespace {
std::size_t count_gone(const std::vector<RecordedRequest>& requests) {
  std::size_t gone = 0;
  for (const auto& r : requests) gone += r.outcome == Outcome::client_gone ? 1 : 0;
  return gone;
}
}  // namespace

// Counts by outcome alone, so a client that left during Reply::silence() or a stall is included,
// whether or not the reply was a stream.
std::size_t ModelServer::aborted_streams() const {
  std::lock_guard lock(state_->mutex);
  return count_gone(state_->requests);
}

// The condition is checked at once and again after each record() or settle(). It runs with the
// mutex held, so it must use the vector it is given and not call this server, which would lock the
// same mutex again. False means the timeout passed with the condition still unmet.
bool ModelServer::wait_until(std::function<bool(const std::vector<RecordedRequest>&)> condition,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return condition(state_->requests); });
}

bool ModelServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_until([count](const auto& requests) { return requests.size() >= count; }, timeout);
}

// An outcome is settled some time after its request is recorded, so wait_for_requests is not
// enough before checking aborted streams.
bool ModelServer::wait_for_aborted_streams(std::size_t count,
                                           std::chrono::milliseconds timeout) const {
  return wait_until([count](const auto& requests) { return count_gone(requests) >= count; },
                    timeout);
}

// --- bodies and events -------------------------------------------------------------------

namespace {

void write_usage(types::JsonWriter& w, Usage usage) {
  w.begin_object();
  w.key("prompt_tokens");
  w.uint(usage.prompt_tokens);
  w.key("completion_tokens");
  w.uint(usage.completion_tokens);
  w.key("total_tokens");
  // The total is always the sum: 12 prompt and 5 completion tokens give 17.
  w.uint(usage.prompt_tokens + usage.completion_tokens);
  w.end_object();
}

// Opens a chat.completion.chunk object and writes the members every chunk carries.
void begin_chunk(types::JsonWriter& w, std::string_view model) {
  // The object is left open on return; the caller adds its members and must call end_object().
  w.begin_object();
  w.key("id");
  w.string(kCompletionId);
  w.key("object");
  w.string("chat.completion.chunk");
  w.key("created");
  w.uint(kCreated);
  w.key("model");
  w.string(model);
}

std::string delta_event(std::string_view model, bool with_role, std::string_view content) {
  std::string out;
  types::JsonWriter w(out);
  begin_chunk(w, model);
  w.key("choices");
  w.begin_array();
  w.begin_object();
  w.key("index");
  w.uint(0);
  w.key("delta");
  w.begin_object();
  // Only the first delta of a stream names the role; chat_stream_events passes true for index 0
  // alone.
  if (with_role) {
    w.key("role");
    w.string("assistant");
  }
  w.key("content");
  w.string(content);
  w.end_object();
  w.key("finish_reason");
  // Null says that the answer goes on; finish_event later sends "stop".
  w.null();
  w.end_object();
  w.end_array();
  w.end_object();
  return data_event(out);
}

}  // namespace

std::string usage_json(Usage usage) {
  std::string out;
  types::JsonWriter w(out);
  write_usage(w, usage);
  return out;
}

std::string chat_completion_body(std::string_view content, std::string_view model,
                                 std::optional<Usage> usage) {
  std::string out;
  types::JsonWriter w(out);
  w.begin_object();
  w.key("id");
  w.string(kCompletionId);
  w.key("object");
  w.string("chat.completion");
  w.key("created");
  w.uint(kCreated);
  w.key("model");
  w.string(model);
  w.key("choices");
  w.begin_array();
  w.begin_object();
  w.key("index");
  w.uint(0);
  w.key("message");
  w.begin_object();
  w.key("role");
  w.string("assistant");
  w.key("content");
  w.string(content);
  w.end_object();
  w.key("finish_reason");
  w.string("stop");
  w.end_object();
  w.end_array();
  // Without a value the member is left out entirely and not written as null.
  if (usage) {
    w.key("usage");
    write_usage(w, *usage);
  }
  w.end_object();
  return out;
}

std::string error_body(unsigned code, std::string_view message, std::string_view type) {
  std::string out;
  types::JsonWriter w(out);
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.key("code");
  w.uint(code);
  w.key("message");
  w.string(message);
  w.key("type");
  w.string(type);
  w.end_object();
  w.end_object();
  return out;
}

std::string context_overflow_body() {
  // The shape and wording of llama.cpp's server, the usual local model server.
  return R"({"error":{"code":400,"message":"request (9000 tokens) exceeds the available context size (8192 tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":9000,"n_ctx":8192}})";
}

// The empty line ends the event. The payload has to be a single line, since a line break inside it
// would end the data field early.
std::string data_event(std::string_view payload) {
  std::string event = "data: ";
  event += payload;
  event += "\n\n";
  return event;
}

std::string done_event() { return "data: [DONE]\n\n"; }

std::string content_event(std::string_view content, std::string_view model) {
  return delta_event(model, false, content);
}

std::string finish_event(std::string_view model) {
  std::string out;
  types::JsonWriter w(out);
  begin_chunk(w, model);
  w.key("choices");
  w.begin_array();
  w.begin_object();
  w.key("index");
  w.uint(0);
  w.key("delta");
  // The closing chunk carries an empty delta, so a client that joins the contents gains nothing
  // from it.
  w.begin_object();
  w.end_object();
  w.key("finish_reason");
  w.string("stop");
  w.end_object();
  w.end_array();
  w.end_object();
  return data_event(out);
}

std::string usage_event(std::string_view model, Usage usage) {
  std::string out;
  types::JsonWriter w(out);
  begin_chunk(w, model);
  w.key("choices");
  // The usage chunk has an empty choices array, so a client must not assume that a first choice
  // exists in every chunk.
  w.begin_array();
  w.end_array();
  w.key("usage");
  write_usage(w, usage);
  w.end_object();
  return data_event(out);
}

// The order is contents, finish, optional usage, done. Two contents with usage give five events.
// With no contents, no event carries the role.
std::vector<std::string> chat_stream_events(const std::vector<std::string>& contents,
                                            std::string_view model, std::optional<Usage> usage) {
  std::vector<std::string> events;
  // The 3 covers the finish, usage and done events.
  events.reserve(contents.size() + 3);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    events.push_back(delta_event(model, i == 0, contents[i]));
  }
  events.push_back(finish_event(model));
  if (usage) events.push_back(usage_event(model, *usage));
  events.push_back(done_event());
  return events;
}

// Cuts before each offset, giving one piece more than there are offsets: "abcdef" at 2 and 4
// becomes "ab", "cd", "ef". Equal offsets give an empty piece, which chunked framing does not
// send. join() restores the original bytes.
std::vector<std::string> split_at(std::string_view bytes, const std::vector<std::size_t>& offsets) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (const auto offset : offsets) {
    // Checked before the subtraction below, which would wrap around for an offset smaller than
    // `start`.
    if (offset < start || offset > bytes.size()) {
      throw std::invalid_argument("split_at: offsets must ascend and stay within the bytes");
    }
    pieces.emplace_back(bytes.substr(start, offset - start));
    start = offset;
  }
  pieces.emplace_back(bytes.substr(start));
  return pieces;
}

std::string join(const std::vector<std::string>& pieces) {
  std::string whole;
  for (const auto& piece : pieces) whole += piece;
  return whole;
}

std::string ollama_models_body(const std::vector<std::string>& names) {
  std::string out;
  types::JsonWriter w(out);
  w.begin_object();
  w.key("models");
  w.begin_array();
  // Each name is written under both "name" and "model"; an empty list gives an empty array.
  for (const auto& name : names) {
    w.begin_object();
    w.key("name");
    w.string(name);
    w.key("model");
    w.string(name);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace tollgard::test
