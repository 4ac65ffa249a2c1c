#pragma once
// Protocol-neutral HTTP messages. Handlers and flows see only these types; the HTTP/1.1
// and HTTP/2 connections adapt to them, so a handler never knows which one a client spoke.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tollgard::net {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// An awaitable that completes with a value already at hand. A function that hands back
// another coroutine's awaitable, rather than awaiting it in a frame of its own, answers its
// other cases with this.
template <class T>
awaitable<T> ready_awaitable(T value) {
  co_return value;
}

// Header names are stored lower-cased; values as received.
struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// First value of a header, by lower-case name.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view lower_name);

// A value is usable only when every byte is visible ASCII (0x20 to 0x7E) or a horizontal tab.
bool is_visible_ascii(std::string_view value);

// First value of a header when it is usable (see is_visible_ascii); absent otherwise.
std::optional<std::string_view> find_visible_header(const Headers& headers,
                                                    std::string_view lower_name);

struct Request {
  std::string method;  // upper-case as sent, e.g. "GET"
  std::string path;    // without the query
  std::string query;   // without the '?', empty when none
  Headers headers;
  std::string body;
  // The body was longer than the server's body limit: `body` is then empty and the
  // connection is closed after the answer. The router decides the status.
  bool body_too_large = false;
  // The worker thread serving the connection (0 to the server's worker count - 1): state kept
  // per worker is found by it without a lock shared between workers.
  std::size_t worker = 0;
  // When the request's first byte was read (HTTP/1.1) or its HEADERS frame began (HTTP/2).
  std::chrono::steady_clock::time_point received_at{};
};

// A response body produced chunk by chunk. The server asks for the next chunk only once
// the previous one has been handed to the client's connection, which gives back-pressure
// end to end; dropping the stream abandons whatever it was reading from.
class BodyStream {
 public:
  enum class Status { chunk, end, failed };
  struct Chunk {
    Status status = Status::end;
    std::string bytes;  // set when status is chunk
  };

  virtual ~BodyStream() = default;
  // `failed` ends the response without its proper terminator (HTTP/1.1 connection closed,
  // HTTP/2 stream reset), so the client can tell a cut stream from a finished one.
  virtual awaitable<Chunk> next() = 0;
  // Whether next() would complete without waiting: the server then gathers the chunks that
  // are already there (and the end, when it is known) into one write.
  virtual bool ready() { return false; }
};

// Told once an answer has been written whole: the last byte of its body (or its head, when it
// has none) went to the client's connection. An answer that was not written whole (the client
// left, a write failed, a stream was cut) destroys its watcher untold.
class AnswerWatcher {
 public:
  virtual ~AnswerWatcher() = default;
  virtual void written() = 0;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::variant<std::string, std::unique_ptr<BodyStream>> body;
  std::unique_ptr<AnswerWatcher> watcher;  // optional

  void set_header(std::string lower_name, std::string value);
  bool is_stream() const { return body.index() == 1; }
};

using Handler = std::function<awaitable<Response>(Request)>;

// Told, on the worker's thread, of a request refused before any handler could see it (431 for
// a head over the limit) or by the router (413).
using RefusalHook = std::function<void(std::size_t worker, unsigned status)>;

}  // namespace tollgard::net
