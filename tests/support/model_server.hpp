#pragma once
// A scriptable model server on loopback for end-to-end tests. It plays the local
// OpenAI-compatible model server, the remote providers and the Ollama API over real
// HTTP/1.1 sockets: tests script its answers per path, byte for byte and piece by piece,
// and read back every request it received and whether each client stayed to the end.
//
// Boost.Asio and Beast stay inside model_server.cpp; tests include only this header.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_message.hpp"

namespace tollgard::test {

namespace detail {
struct ServerState;
}

// The token counts of a chat completion; total_tokens is written as their sum.
struct Usage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
};

// One piece of an answer's body: written and flushed on its own, after its delay. With
// chunked framing each piece is one chunk on the wire. A receiver may still read two
// pieces at once when they follow each other closely; a delay keeps them apart in time.
struct Piece {
  std::string bytes;
  std::chrono::milliseconds delay{0};
};

// How the end of the body is marked.
enum class Framing {
  content_length,  // "content-length" of all pieces (or Reply::declared_length)
  chunked,         // "transfer-encoding: chunked", one chunk per piece
  close,           // "connection: close", the body ends when the socket closes
};

// What happens after the last piece.
enum class Ending {
  finish,  // the body is complete (terminating chunk, or close for close framing)
  cut,     // the socket closes without the body's end: no terminating chunk
  stall,   // nothing more is sent; the connection stays open until the client leaves
           // or the server stops
};

enum class Action {
  answer,   // send the status line, the headers and the body
  silence,  // read the request and never answer, until the client leaves or the server stops
  hang_up,  // read the request and close the connection without a byte of answer
};

// One scripted answer. Headers are written exactly as given, after the status line and
// before the framing header the server adds; names keep the spelling given.
struct Reply {
  Action action = Action::answer;
  unsigned status = 200;
  net::Headers headers;
  std::vector<Piece> body;
  Framing framing = Framing::content_length;
  Ending ending = Ending::finish;
  // A content-length other than the pieces' total, for a body that ends short.
  std::optional<std::uint64_t> declared_length;

  // A whole answer with the given headers (no content type unless given).
  static Reply whole(unsigned status, net::Headers headers, std::string body);
  // A whole answer labelled "content-type: application/json".
  static Reply json(unsigned status, std::string body);
  // 200 with a chat completion body (chat_completion_body).
  static Reply chat_completion(std::string_view content, std::string_view model,
                               std::optional<Usage> usage = std::nullopt);
  // An OpenAI-style error object: {"error":{"code":status,"message":...,"type":...}}.
  static Reply error(unsigned status, std::string_view message, std::string_view type);
  // The local server's refusal of a conversation longer than its context: status 400
  // with context_overflow_body().
  static Reply context_overflow();
  // Status 200, "content-type: text/event-stream", one piece per chunk, chunked framing.
  static Reply event_stream(std::vector<std::string> chunks);
  // An event stream whose socket closes after the chunks, without the terminating chunk.
  static Reply cut_stream(std::vector<std::string> chunks);
  // The head of an event stream (status 200), then nothing, with the connection open.
  static Reply stall_after_head();
  static Reply silence();
  static Reply hang_up();

  // Chainable adjustments.
  Reply& with_status(unsigned code);
  Reply& with_header(std::string name, std::string value);
  Reply& with_framing(Framing how);
  Reply& with_ending(Ending how);
  // The same delay before every piece.
  Reply& paced(std::chrono::milliseconds delay);
};

// How the answer to one request went, from the server's side.
enum class Outcome {
  answering,    // still being answered (or silent, or stalled)
  answered,     // the answer was sent as scripted
  cut,          // the server closed the connection mid-answer, as scripted (Ending::cut)
  hung_up,      // the server closed the connection without answering (Action::hang_up)
  client_gone,  // the client closed the connection, or a write failed, before the scripted
                // answer was complete (for silence or a stall: before the server stopped)
};

struct RecordedRequest {
  std::string method;
  std::string target;    // path and query, as sent
  net::Headers headers;  // lower-case names, every value, in the order received
  std::string body;
  std::size_t connection = 0;  // index of the connection it came on, 0-based in accept order
  Outcome outcome = Outcome::answering;

  std::string_view path() const;   // target without the query
  std::string_view query() const;  // after the '?', empty when none
  std::optional<std::string_view> header(std::string_view lower_name) const;  // first value
  std::vector<std::string_view> header_values(std::string_view lower_name) const;
};

// Chooses the answer to a request; runs on the server's thread, so it must not block.
using ReplyFunction = std::function<Reply(const RecordedRequest&)>;

// A path with nothing scripted answers 404 with an error object naming the path.
class ModelServer {
 public:
  // Listens on 127.0.0.1 on a free port and serves on its own thread; many connections
  // at once, keep-alive, request bodies up to 64 MiB, "expect: 100-continue" answered.
  ModelServer();
  // Stops serving, closes every connection (silent and stalled ones too) and joins.
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;                    // "http://127.0.0.1:PORT"
  std::string url(std::string_view target) const;  // base_url() followed by target

  // Scripts are chosen by the exact path (the target without its query). Queued answers
  // go out once each, in order; when a path's queue is empty its default answers.
  void enqueue(std::string path, Reply reply);
  void enqueue(std::string path, ReplyFunction reply);
  void set_default(std::string path, Reply reply);
  void set_default(std::string path, ReplyFunction reply);

  // Every request received so far, in the order their bodies were complete.
  std::vector<RecordedRequest> requests() const;
  // Number of connections accepted so far.
  std::size_t connections() const;
  // Requests whose client went away early (Outcome::client_gone).
  std::size_t aborted_streams() const;

  // Block until the condition holds or the timeout passes; true when it holds. The
  // condition runs under the server's lock, so it must not call the server.
  [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  [[nodiscard]] bool wait_for_aborted_streams(std::size_t count,
                                              std::chrono::milliseconds timeout) const;
  [[nodiscard]] bool wait_until(std::function<bool(const std::vector<RecordedRequest>&)> condition,
                                std::chrono::milliseconds timeout) const;

 private:
  std::unique_ptr<detail::ServerState> state_;
};

// Bodies and event lines as an OpenAI-compatible server writes them.
std::string usage_json(Usage usage);
std::string chat_completion_body(std::string_view content, std::string_view model,
                                 std::optional<Usage> usage = std::nullopt);
std::string error_body(unsigned code, std::string_view message, std::string_view type);
// Says, in lower-case words, that the request exceeds the available context size.
std::string context_overflow_body();
// "data: {payload}\n\n"
std::string data_event(std::string_view payload);
// "data: [DONE]\n\n"
std::string done_event();
// One chat.completion.chunk event carrying a content delta.
std::string content_event(std::string_view content, std::string_view model);
// The chunk event with an empty delta and "finish_reason":"stop".
std::string finish_event(std::string_view model);
// The chunk event with no choices that reports the usage of the whole stream.
std::string usage_event(std::string_view model, Usage usage);
// A typical stream, one event per element: a content event per text (the first also
// carries the assistant role), the finish event, the usage event when given, and [DONE].
std::vector<std::string> chat_stream_events(const std::vector<std::string>& contents,
                                            std::string_view model,
                                            std::optional<Usage> usage = std::nullopt);
// Cuts bytes at the given ascending offsets, for chunk boundaries anywhere (inside a
// "data:" line, between CR and LF); join(split_at(b, o)) == b.
std::vector<std::string> split_at(std::string_view bytes, const std::vector<std::size_t>& offsets);
std::string join(const std::vector<std::string>& pieces);
// An Ollama model list ({"models":[...]}) as /api/tags and /api/ps answer it.
std::string ollama_models_body(const std::vector<std::string>& names);

}  // namespace tollgard::test
