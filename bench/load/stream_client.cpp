// A load generator for event-stream answers: opens many HTTP/1.1 keep-alive connections, posts
// a request body on each and reads the streamed answer to its end, checking every stream (status
// 200, the expected number of events, a final "data: [DONE]") and timing each stream's first
// body byte from the moment its request was written. One thread, so it can be pinned to one core.
//
// Usage: tollgard_stream_client --port P --path PATH --body FILE --connections N --events E
//          [--duration S] [--ramp S] [--timeout S]
//   --duration S  each connection starts streams back to back until S seconds have passed since
//                 its own start; 0 (the default) means exactly one stream per connection
//   --ramp S      connection i starts at i * S / N seconds, so that the streams are spread in time
//   --timeout S   every stream still open this long after the last one could start is an error
// Prints one line: streams=… errors=… ttfb_p50_ms=… ttfb_p99_ms=… ttfb_max_ms=… peak_open=…
// and a sample of the error messages on standard error. Exit status 0 when no stream failed.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "util/ascii_case.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// With as_tuple every awaited operation hands back its error code as the first tuple element
// instead of throwing, so a failed read or connect is handled by an ordinary if.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Zero or empty means "not given" here: parse refuses a port of 0 and an empty body_file, while
// events = 0 switches the event count check off. The three times are in seconds and may be
// fractions.
struct Options {
  unsigned short port = 0;
  std::string path = "/v1/chat/completions";
  std::string body_file;
  int connections = 1;
  int events = 0;
  double duration = 0;
  double ramp = 0;
  double timeout = 60;
};

// State shared by reference between all connection coroutines and the watchdog. Nothing is locked
// because main alone runs the context; running it from a second thread would make every counter
// here a data race. It must outlive the context.
struct Shared {
  Options options;
  std::string request;  // the whole HTTP request, written unchanged for every stream
  Clock::time_point start;
  // Microseconds, and only from streams that passed every check; failed ones add to errors and
  // leave no sample.
  std::vector<double> ttfb_us;
  long streams = 0;
  long errors = 0;
  // Streams whose response head has arrived and whose end has not yet been seen; peak_open keeps
  // the highest value.
  int open = 0;
  int peak_open = 0;
  std::map<std::string, long> error_counts;
  std::list<tcp::socket*> sockets;  // live sockets, closed all at once at the hard deadline
  bool expired = false;
  int running = 0;  // connections not yet finished
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// What one stream's answer looked like; the framing of the body is decoded as it arrives.
class StreamReader {
 public:
  // The reader takes one answer only, so one_stream makes a new one for each request, with the
  // time its first body byte is measured from.
  explicit StreamReader(Clock::time_point sent) : sent_(sent) {}

  // Feeds bytes read from the socket. Returns an error text, or nothing.
  std::optional<std::string> feed(std::string_view bytes) {
    // Reads may cut the answer anywhere, so bytes wait in pending_ until a whole head, or a whole
    // piece of chunk framing, can be taken from it.
    pending_ += bytes;
    if (!head_done_) {
      const auto end = pending_.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (pending_.size() > 65536) return "response head too large";
        return std::nullopt;
      }
      // The slice keeps the CRLF of the last header line, so each line parse_head looks at has its
      // own terminator.
      if (auto problem = parse_head(std::string_view(pending_).substr(0, end + 2))) {
        return problem;
      }
      pending_.erase(0, end + 4);
      head_done_ = true;
    }
    // The read that completed the head may already hold body bytes, so decoding goes on at once
    // rather than waiting for another read.
    return decode();
  }

  // The peer closed the connection: that ends a body without framing, and nothing else.
  std::optional<std::string> closed() {
    if (head_done_ && !chunked_ && !length_) {
      done_ = true;
      return std::nullopt;
    }
    return std::string(head_done_ ? "connection closed inside the body"
                                  : "connection closed before the response head");
  }

  // Once this is true one_stream reads no further; otherwise a keep-alive connection would leave
  // it waiting for bytes that need not come.
  bool done() const { return done_; }
  bool keep_alive() const { return keep_alive_; }
  bool head_done() const { return head_done_; }
  std::optional<Clock::duration> ttfb() const { return ttfb_; }
  long events() const { return events_; }
  bool ends_with_done() const { return tail_.ends_with("data: [DONE]\n\n"); }

 private:
  // Settles how the body is delimited: by chunks, by length or by the close of the connection. A
  // status other than 200 ends the stream here, before head_done_ is set, so such an answer is not
  // counted as open.
  std::optional<std::string> parse_head(std::string_view head) {
    // "HTTP/1.1 200 OK"
    if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return "malformed status line";
    // In "HTTP/1.1 200 OK" the code fills bytes 9 to 11; the size check above guarantees that they
    // exist.
    std::from_chars(head.data() + 9, head.data() + 12, status_);
    if (status_ != 200) return "status " + std::to_string(status_);
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
      const std::size_t start = pos + 2;
      const std::size_t end = head.find("\r\n", start);
      const std::string_view line = head.substr(start, end - start);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim(line.substr(colon + 1));
        if (tollgard::equals_ignoring_case(name, "transfer-encoding") &&
            tollgard::equals_ignoring_case(value, "chunked"))
          chunked_ = true;
        if (tollgard::equals_ignoring_case(name, "connection") &&
            tollgard::equals_ignoring_case(value, "close"))
          keep_alive_ = false;
        if (tollgard::equals_ignoring_case(name, "content-length")) {
          std::size_t length = 0;
          std::from_chars(value.data(), value.data() + value.size(), length);
          length_ = length;
        }
      }
      pos = end;
    }
    if (!chunked_ && !length_) keep_alive_ = false;  // the body ends with the connection
    if (!chunked_ && length_ && *length_ == 0) done_ = true;
    return std::nullopt;
  }

  // Consumes as much of pending_ as the framing allows. Running out of bytes is no error: the
  // state stays as it is and the next feed resumes there.
  std::optional<std::string> decode() {
    // Chunked framing wins when the head also gave a content-length, because length_ is looked at
    // only in this branch.
    if (!chunked_) {
      if (length_) {
        // Bytes beyond the announced length are not taken as body: with 10 announced, 8 received
        // and 5 pending, take is 2.
        const std::size_t take = std::min(pending_.size(), *length_ - received_);
        data(std::string_view(pending_).substr(0, take));
        received_ += take;
        pending_.erase(0, take);
        if (received_ == *length_) done_ = true;
      } else {
        data(pending_);
        pending_.clear();
      }
      return std::nullopt;
    }
    // at walks over the buffer and the used part is erased once, after the loop, so many small
    // chunks in one read don't each shift the rest of the string.
    std::size_t at = 0;
    while (!done_) {
      if (state_ == State::size) {
        const auto end = pending_.find("\r\n", at);
        if (end == std::string::npos) break;
        std::size_t size = 0;
        // Parsing stops at the first character that is not a hex digit, so a chunk extension is
        // passed over: "1a;x=y" gives 26. An empty or overflowing size is reported as malformed.
        const auto parsed = std::from_chars(pending_.data() + at, pending_.data() + end, size, 16);
        if (parsed.ec != std::errc()) return "malformed chunk size";
        at = end + 2;
        chunk_left_ = size;
        // A body of "5\r\nhello\r\n0\r\n\r\n" goes size, data, data_end, size, trailer, and the
        // empty line there sets done_.
        state_ = size == 0 ? State::trailer : State::data;
      } else if (state_ == State::data) {
        const std::size_t take = std::min(chunk_left_, pending_.size() - at);
        // chunk_left_ is above zero in this state, so a take of 0 can only mean that the buffer is
        // used up.
        if (take == 0) break;
        data(std::string_view(pending_).substr(at, take));
        at += take;
        chunk_left_ -= take;
        if (chunk_left_ == 0) state_ = State::data_end;
      } else if (state_ == State::data_end) {
        // The CRLF itself may be split between two reads, so it is compared only when both bytes
        // are there.
        if (pending_.size() - at < 2) break;
        if (pending_.compare(at, 2, "\r\n") != 0) return "chunk not followed by CRLF";
        at += 2;
        state_ = State::size;
      } else {  // trailer lines up to an empty one
        const auto end = pending_.find("\r\n", at);
        if (end == std::string::npos) break;
        if (end == at) done_ = true;
        at = end + 2;
      }
    }
    pending_.erase(0, at);
    return std::nullopt;
  }

  // Sees body bytes with the framing already removed, in pieces of any size. What it needs from
  // earlier pieces is kept in previous_ and tail_.
  void data(std::string_view bytes) {
    if (bytes.empty()) return;
    if (!ttfb_) ttfb_ = Clock::now() - sent_;
    for (char c : bytes) {
      // An event ends with an empty line, that is, a line feed directly after another. previous_
      // lasts across calls, so a pair split between two chunks still counts.
      if (c == '\n' && previous_ == '\n') ++events_;
      previous_ = c;
    }
    // Only the last 32 bytes are kept, enough for the 14 of "data: [DONE]\n\n", so memory does not
    // grow with the length of the stream.
    tail_ += bytes.substr(bytes.size() > 32 ? bytes.size() - 32 : 0);
    if (tail_.size() > 32) tail_.erase(0, tail_.size() - 32);
  }

  enum class State { size, data, data_end, trailer };
  Clock::time_point sent_;
  std::string pending_;
  bool head_done_ = false;
  bool done_ = false;
  bool chunked_ = false;
  bool keep_alive_ = true;
  unsigned status_ = 0;
  // Empty means that no content-length came, which is different from a length of 0: the first body
  // runs until the connection closes, the second is complete at once.
  std::optional<std::size_t> length_;
  std::size_t received_ = 0;
  State state_ = State::size;
  std::size_t chunk_left_ = 0;
  std::optional<Clock::duration> ttfb_;
  long events_ = 0;
  char previous_ = 0;
  std::string tail_;
};

// Errors are grouped by their exact text, so messages should not carry details that differ for
// each stream, or the summary falls apart into single entries.
void count_error(Shared& shared, std::string message) {
  ++shared.errors;
  ++shared.error_counts[std::move(message)];
}

// One stream on a connected socket. Returns whether the connection may carry another one.
asio::awaitable<bool> one_stream(Shared& shared, tcp::socket& socket) {
  // Taken before the write, so the time needed to send the request is part of the first-byte time.
  const Clock::time_point sent = Clock::now();
  StreamReader reader(sent);
  auto [written, n] = co_await asio::async_write(socket, asio::buffer(shared.request), kUse);
  if (written) {
    count_error(shared, "write: " + written.message());
    co_return false;
  }
  bool counted_open = false;
  std::optional<std::string> problem;
  char data[65536];
  while (!reader.done() && !problem) {
    auto [error, got] = co_await socket.async_read_some(asio::buffer(data), kUse);
    if (error) {
      problem = error == asio::error::eof ? reader.closed()
                                          : std::optional<std::string>("read: " + error.message());
      // The watchdog closes the socket under a waiting read, which then fails as cancelled. The
      // message is replaced so that the report names the deadline as the cause.
      if (shared.expired) problem = "stream still open at the hard deadline";
      break;
    }
    problem = reader.feed(std::string_view(data, got));
    // Counted once per stream, after feed, so a stream that arrives whole in one read still shows
    // in peak_open.
    if (reader.head_done() && !counted_open) {
      counted_open = true;
      shared.peak_open = std::max(shared.peak_open, ++shared.open);
    }
  }
  if (counted_open) --shared.open;
  ++shared.streams;
  if (!problem && shared.options.events > 0 && reader.events() != shared.options.events) {
    problem = "expected " + std::to_string(shared.options.events) + " events, got " +
              std::to_string(reader.events());
  }
  if (!problem && !reader.ends_with_done()) problem = "stream does not end with data: [DONE]";
  if (problem) {
    count_error(shared, std::move(*problem));
    // False makes run_connection drop this socket: after an error, unread bytes could be taken for
    // the next answer.
    co_return false;
  }
  // ttfb has a value here: the ends_with_done check passed, so data has seen bytes and set it.
  shared.ttfb_us.push_back(std::chrono::duration<double, std::micro>(*reader.ttfb()).count());
  co_return reader.keep_alive();
}

asio::awaitable<void> run_connection(Shared& shared, int index) {
  const Options& options = shared.options;
  auto executor = co_await asio::this_coro::executor;
  const auto ramp = std::chrono::duration<double>(options.ramp * index / options.connections);
  // With a ramp of 10 s and 100 connections, connection 25 begins 2.5 s after shared.start.
  const Clock::time_point begin = shared.start + std::chrono::duration_cast<Clock::duration>(ramp);
  asio::steady_timer timer(executor, begin);
  co_await timer.async_wait(kUse);
  const Clock::time_point stop = begin + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options.duration));
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
  // The test comes at the end, so each connection tries at least once even with a duration of 0.
  // The outer loop opens connections and the inner one reuses a connection while it stays usable.
  do {
    tcp::socket socket(executor);
    auto [connect_error] = co_await socket.async_connect(endpoint, kUse);
    if (connect_error) {
      ++shared.streams;
      count_error(shared, "connect: " + connect_error.message());
      if (options.duration <= 0 || shared.expired) break;
      // The pause keeps a refused port from turning into a busy loop. The continue below goes to
      // the loop's condition, so stop and expired are still checked before the next attempt.
      timer.expires_after(std::chrono::milliseconds(100));
      co_await timer.async_wait(kUse);
      continue;
    }
    socket.set_option(tcp::no_delay(true));
    shared.sockets.push_front(&socket);
    // List iterators stay valid while other connections add and remove their own entries, so this
    // one can be erased later without a search.
    const auto registered = shared.sockets.begin();
    bool reuse = true;
    do {
      reuse = co_await one_stream(shared, socket);
    } while (reuse && options.duration > 0 && Clock::now() < stop && !shared.expired);
    // Must happen before socket goes out of scope, or the watchdog could follow a pointer to a
    // destroyed socket.
    shared.sockets.erase(registered);
  } while (options.duration > 0 && Clock::now() < stop && !shared.expired);
}

asio::awaitable<void> watchdog(Shared& shared, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(kUse);
  // Set before the sockets are closed, so that each resumed connection sees it and opens no new
  // stream. The closes only queue the cancelled reads' completions, so the list does not change
  // during the loop.
  shared.expired = true;
  for (tcp::socket* socket : shared.sockets) {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Rounds to the nearest position in the sorted samples: for 100 samples and p = 0.99, 0.99 * 99
  // + 0.5 is 98.51, so index 98.
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--port")
      options.port = static_cast<unsigned short>(std::atoi(value));
    else if (name == "--path")
      options.path = value;
    else if (name == "--body")
      options.body_file = value;
    else if (name == "--connections")
      options.connections = std::atoi(value);
    else if (name == "--events")
      options.events = std::atoi(value);
    else if (name == "--duration")
      options.duration = std::atof(value);
    else if (name == "--ramp")
      options.ramp = std::atof(value);
    else if (name == "--timeout")
      options.timeout = std::atof(value);
    else
      return std::nullopt;
  }
  // An even argc means an option without its value, which the loop above passes over without a
  // look. A port that is not a number comes out of atoi as 0 and is refused too.
  if (argc % 2 == 0 || options.port == 0 || options.body_file.empty() || options.connections < 1) {
    return std::nullopt;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s --port P --path PATH --body FILE --connections N --events E "
                 "[--duration S] [--ramp S] [--timeout S]\n",
                 argv[0]);
    return 2;
  }
  std::ifstream file(options->body_file, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", options->body_file.c_str());
    return 2;
  }
  std::ostringstream contents;
  contents << file.rdbuf();
  const std::string body = contents.str();

  Shared shared;
  shared.options = *options;
  shared.request = "POST " + options->path +
                   " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                   "accept: text/event-stream\r\ncontent-length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
  shared.ttfb_us.reserve(1 << 16);
  asio::io_context context(1);
  // A start slightly in the future lets all connections be spawned before the first one is due.
  shared.start = Clock::now() + std::chrono::milliseconds(50);
  shared.running = options->connections;
  for (int i = 0; i < options->connections; ++i) {
    asio::co_spawn(context, run_connection(shared, i),
                   [&shared](std::exception_ptr) { --shared.running; });
  }
  const auto hard_deadline =
      shared.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         options->ramp + options->duration + options->timeout));
  asio::co_spawn(context, watchdog(shared, hard_deadline), [](std::exception_ptr) {});
  // The watchdog's timer would keep run() going after the last stream.
  while (shared.running > 0 && context.run_one()) {
  }

  // percentile and the maximum taken with back() both rely on this order.
  std::sort(shared.ttfb_us.begin(), shared.ttfb_us.end());
  std::printf(
      "streams=%ld errors=%ld ttfb_p50_ms=%.2f ttfb_p99_ms=%.2f ttfb_max_ms=%.2f "
      "peak_open=%d\n",
      shared.streams, shared.errors, percentile(shared.ttfb_us, 0.50) / 1000,
      percentile(shared.ttfb_us, 0.99) / 1000,
      shared.ttfb_us.empty() ? 0.0 : shared.ttfb_us.back() / 1000, shared.peak_open);
  int shown = 0;
  // The map is ordered by message text, so these are the first five alphabetically, not the five
  // most frequent.
  for (const auto& [message, count] : shared.error_counts) {
    if (++shown > 5) break;
    std::fprintf(stderr, "  %ld x %s\n", count, message.c_str());
  }
  return shared.errors == 0 ? 0 : 1;
}
