// The loopback model server, checked from the outside with libcurl as the client.
#include "support/model_server.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/refusing_port.hpp"

namespace tollgard::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Scripts replies on an in-process HTTP server, sends requests to it through libcurl, and compares
// what the client received with what the server recorded. Client::fetch turns FetchOptions into
// curl options, runs one transfer and gathers the result in a Fetched; decode_chunks and
// outcome_is support the checks on framing and on the server's view. A test scripts its replies
// before it fetches, then waits for an outcome where the server may learn it later than the client
// does. The last tests check the helpers that build and cut reply bodies, without a server.
constexpr auto kPatience = 10s;

struct Fetched {
  CURLcode code = CURLE_OK;
  // Stays 0 when no response head arrived, which tells silence from a stall after the head.
  long status = 0;
  std::string head;  // the response head lines as received
  std::string body;
  std::vector<std::string> writes;  // the body as curl handed it over, call by call
};

struct FetchOptions {
  std::string method = "GET";
  std::optional<std::string> body;
  std::vector<std::string> headers;  // "Name: value"
  long timeout_ms = 10'000;
  // With false, the chunk boundaries the server chose stay visible, so decode_chunks can compare
  // them piece by piece.
  bool decode_transfer = true;         // false: chunked framing stays in the body
  std::size_t abort_after_writes = 0;  // 0: read to the end
};

// One easy handle; requests made through the same Client reuse its connection.
class Client {
 public:
  Client() : handle_(curl_easy_init(), &curl_easy_cleanup) {}

  // Runs one blocking transfer. Options stick to an easy handle between transfers, so whatever one
  // request may change is set again here; otherwise a POST body or a short time-out would leak
  // into the next request on the same Client.
  Fetched fetch(const std::string& url, const FetchOptions& options = {}) {
    Fetched out;
    abort_after_ = options.abort_after_writes;
    CURL* h = handle_.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Replaces just the method word on the request line. Whether a body is sent depends on the
    // POSTFIELDS or HTTPGET choice below.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, options.method.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, options.timeout_ms);
    // Longer than the time limits used here that go with an Expect header, so a server that never
    // sends 100 Continue fails the transfer instead of being hidden by curl sending the body
    // anyway.
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 60'000L);
    curl_easy_setopt(h, CURLOPT_HTTP_TRANSFER_DECODING, options.decode_transfer ? 1L : 0L);
    if (options.body) {
      // curl keeps this pointer and does not copy the bytes, so the options must outlive the
      // perform call; they do, since the transfer ends within this function. The explicit size
      // lets a body contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, options.body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(options.body->size()));
    } else {
      // Puts a handle that made a POST earlier back to a request without a body, and so drops its
      // stale body pointer.
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_slist* headers = nullptr;
    // The append copies the string and returns the list head, which changes from null on the first
    // call. With no headers the list stays null, which clears the custom headers.
    for (const auto& line : options.headers) headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Client::on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Client::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &out.head);
    // on_write reaches the result through this pointer, so it must be set before the transfer
    // starts.
    current_ = &out;
    out.code = curl_easy_perform(h);
    // Read even after a failed transfer: a time-out after the head still reports 200, and one
    // without a head reports 0.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    // Detach the list before freeing it, or the handle would keep a dangling pointer.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    current_ = nullptr;
    return out;
  }

  CURL* handle() { return handle_.get(); }

 private:
  // Records the piece first and decides on aborting afterwards, so the data that triggers the
  // abort is still in the result. With a limit of 1, the first call stores its bytes and returns
  // 0; curl takes a count other than the one it offered as a failure and ends with
  // CURLE_WRITE_ERROR.
  static size_t on_write(char* data, size_t size, size_t count, void* self) {
    auto& client = *static_cast<Client*>(self);
    auto& out = *client.current_;
    out.writes.emplace_back(data, size * count);
    out.body.append(data, size * count);
    if (client.abort_after_ != 0 && out.writes.size() >= client.abort_after_) return 0;
    return size * count;
  }
  // Gets the string itself rather than the Client, as HEADERDATA points straight at the head of
  // the current result.
  static size_t on_header(char* data, size_t size, size_t count, void* head) {
    static_cast<std::string*>(head)->append(data, size * count);
    return size * count;
  }

  // The deleter type is a plain function pointer, so the constructor has to pass curl_easy_cleanup
  // along with the handle. Destroying the Client also closes its kept-alive connection.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle_;
  Fetched* current_ = nullptr;
  std::size_t abort_after_ = 0;
};

// The chunk payloads of a body still in chunked framing; "!" marks a missing terminator.
std::vector<std::string> decode_chunks(std::string_view raw) {
  std::vector<std::string> chunks;
  for (;;) {
    const auto line_end = raw.find("\r\n");
    if (line_end == std::string_view::npos) {
      chunks.push_back("!");
      return chunks;
    }
    const auto size = std::stoul(std::string(raw.substr(0, line_end)), nullptr, 16);
    if (size == 0) return chunks;
    chunks.emplace_back(raw.substr(line_end + 2, size));
    raw.remove_prefix(line_end + 2 + size + 2);
  }
}

// Waits up to kPatience, since the server can settle an outcome after the client has returned. The
// size test comes first so that a request not yet recorded counts as "not yet" instead of being
// read out of range.
bool outcome_is(const ModelServer& server, std::size_t index, Outcome outcome) {
  return server.wait_until(
      [&](const std::vector<RecordedRequest>& requests) {
        return requests.size() > index && requests[index].outcome == outcome;
      },
      kPatience);
}

TEST(ModelServer, AnswersScriptedJsonAndRecordsTheRequest) {
  ModelServer server;
  // The quotes in the content make the reply depend on JSON escaping.
  server.enqueue("/v1/chat/completions",
                 Reply::chat_completion("Hi \"there\"", "qwen", Usage{12, 3})
                     .with_header("x-ratelimit-remaining-requests", "9")
                     .with_header("X-Request-Id", "req-1"));
  Client client;
  FetchOptions post;
  post.method = "POST";
  post.body = R"({"model":"qwen","messages":[]})";
  // The same name twice checks that repeated headers are kept apart and in order.
  post.headers = {"Content-Type: application/json", "Authorization: Bearer k-1", "X-Multi: a",
                  "X-Multi: b"};

  const auto answer = client.fetch(server.url("/v1/chat/completions?trace=1"), post);

  ASSERT_EQ(answer.code, CURLE_OK);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, chat_completion_body("Hi \"there\"", "qwen", Usage{12, 3}));
  EXPECT_THAT(answer.head, HasSubstr("HTTP/1.1 200 OK\r\n"));
  // One contiguous string checks the order of the reply headers as well, and that a scripted name
  // keeps its capitals on the wire.
  EXPECT_THAT(answer.head, HasSubstr("content-type: application/json\r\n"
                                     "x-ratelimit-remaining-requests: 9\r\n"
                                     "X-Request-Id: req-1\r\n"));

  // Must come before the snapshot below, which would otherwise be taken while the request may
  // still be in progress.
  ASSERT_TRUE(outcome_is(server, 0, Outcome::answered));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& got = requests[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/chat/completions?trace=1");
  EXPECT_EQ(got.path(), "/v1/chat/completions");
  EXPECT_EQ(got.query(), "trace=1");
  EXPECT_EQ(got.body, *post.body);
  EXPECT_EQ(got.header("authorization"), "Bearer k-1");
  EXPECT_EQ(got.header("content-type"), "application/json");
  EXPECT_THAT(got.header_values("x-multi"), ElementsAre("a", "b"));
  EXPECT_EQ(got.connection, 0u);
  // Recorded names are lower-case although the client sent capitals, so lookups such as
  // header("authorization") need no case handling.
  for (const auto& h : got.headers) {
    EXPECT_EQ(h.name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << h.name;
  }
}

TEST(ModelServer, StreamsEachPieceAsItsOwnChunkAfterItsDelay) {
  ModelServer server;
  const auto whole = join(chat_stream_events({"Hel", "lo"}, "qwen", Usage{5, 2}));
  // Cut inside "data:", inside the JSON and between the two line feeds of an event end.
  const auto blank = whole.find("\n\n");
  // Three offsets give four pieces. split_at rejects descending offsets, so the first event has to
  // be at least 39 bytes long up to its first line feed for 40 to stay within blank + 1.
  const auto pieces = split_at(whole, {3, 40, blank + 1});
  server.enqueue("/v1/chat/completions", Reply::event_stream(pieces).paced(25ms));
  Client client;
  FetchOptions raw;
  raw.decode_transfer = false;

  const auto started = std::chrono::steady_clock::now();
  const auto answer = client.fetch(server.url("/v1/chat/completions"), raw);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  ASSERT_EQ(answer.code, CURLE_OK);
  EXPECT_EQ(answer.status, 200);
  EXPECT_THAT(answer.head, HasSubstr("content-type: text/event-stream\r\n"));
  EXPECT_THAT(answer.head, HasSubstr("transfer-encoding: chunked\r\n"));
  // Compares chunk frames and not the recorded writes, because curl is free to hand data over in
  // other portions than it was sent.
  EXPECT_EQ(decode_chunks(answer.body), pieces);
  // Four pieces at 25 ms each take at least 100 ms. There is no upper bound, so a busy machine
  // cannot fail the test.
  EXPECT_GE(elapsed, 4 * 25ms);
  ASSERT_TRUE(outcome_is(server, 0, Outcome::answered));
}

// Runs a table of endings and checks both sides of each: the curl result the client sees and the
// outcome the server records. A fresh server per case keeps the request index at 0 and the abort
// count starting from zero.
TEST(ModelServer, EndsAnswersTheWayTheScriptSays) {
  const std::vector<std::string> events = {content_event("a", "m"), content_event("b", "m")};
  Reply short_body = Reply::json(200, R"({"partial":)");
  // The body has 11 bytes, so curl still expects 89 more when the connection closes and reports a
  // partial file.
  short_body.declared_length = 100;
  short_body.ending = Ending::cut;
  struct Case {
    const char* name;
    Reply reply;
    // 300 ms where the client has to give up by itself; 10 s where the server ends the exchange,
    // so that the time-out does not decide the result.
    long client_timeout_ms;
    CURLcode code;
    long status;
    std::string body;
    Outcome outcome;
  };
  // The same two events give different results by framing: a chunked stream without its final
  // chunk is incomplete, while with close framing the end of the connection is the regular end of
  // the body. Both deliver the full text, so the curl code alone tells them apart.
  const Case cases[] = {
      {"stream cut before its terminating chunk", Reply::cut_stream(events), 10'000,
       CURLE_PARTIAL_FILE, 200, join(events), Outcome::cut},
      {"body shorter than its content-length", short_body, 10'000, CURLE_PARTIAL_FILE, 200,
       R"({"partial":)", Outcome::cut},
      {"stream framed by closing the connection",
       Reply::event_stream(events).with_framing(Framing::close), 10'000, CURLE_OK, 200,
       join(events), Outcome::answered},
      {"head, then a stall", Reply::stall_after_head(), 300, CURLE_OPERATION_TIMEDOUT, 200, "",
       Outcome::client_gone},
      {"silence", Reply::silence(), 300, CURLE_OPERATION_TIMEDOUT, 0, "", Outcome::client_gone},
      {"hang-up without an answer", Reply::hang_up(), 10'000, CURLE_GOT_NOTHING, 0, "",
       Outcome::hung_up},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelServer server;
    server.enqueue("/v1/chat/completions", c.reply);
    Client client;
    FetchOptions options;
    options.timeout_ms = c.client_timeout_ms;

    const auto answer = client.fetch(server.url("/v1/chat/completions"), options);

    EXPECT_EQ(answer.code, c.code) << curl_easy_strerror(answer.code);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_TRUE(outcome_is(server, 0, c.outcome));
    // Endings the script itself caused, a cut or a hang-up, do not count as aborted; a client that
    // gave up does, even if it had received nothing.
    EXPECT_EQ(server.aborted_streams(), c.outcome == Outcome::client_gone ? 1u : 0u);
  }
}

// Reads one stream to its end and leaves the next after the first write. The complete one shows
// that a normal finish is not counted as an abort.
TEST(ModelServer, CountsAClientThatLeavesMidStream) {
  ModelServer server;
  const std::vector<std::string> events = {content_event("a", "m"), content_event("b", "m"),
                                           content_event("c", "m"), done_event()};
  server.enqueue("/v1/chat/completions", Reply::event_stream(events));
  // The pacing keeps later events outstanding when the client leaves, so the server is still busy
  // with the stream and can notice.
  server.enqueue("/v1/chat/completions", Reply::event_stream(events).paced(50ms));
  Client client;

  ASSERT_EQ(client.fetch(server.url("/v1/chat/completions")).code, CURLE_OK);
  FetchOptions leave_early;
  leave_early.abort_after_writes = 1;
  const auto cut_short = client.fetch(server.url("/v1/chat/completions"), leave_early);

  EXPECT_EQ(cut_short.code, CURLE_WRITE_ERROR);
  // The client returns as soon as its callback refuses data; the server finds out later, so the
  // count has to be waited for.
  ASSERT_TRUE(server.wait_for_aborted_streams(1, kPatience));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].outcome, Outcome::answered);
  EXPECT_EQ(requests[1].outcome, Outcome::client_gone);
  EXPECT_EQ(server.aborted_streams(), 1u);
}

TEST(ModelServer, KeepsConnectionsAliveUntilAnAnswerClosesOne) {
  ModelServer server;
  server.set_default("/api/tags", Reply::json(200, ollama_models_body({"qwen2:7b"})));
  server.set_default("/last", Reply::json(200, "{}").with_header("connection", "close"));
  Client first;
  Client second;

  // The first two requests and "/last" share connection 0. That answer closes it, so the fourth
  // request opens connection 1, and the second client, with a handle of its own, opens connection
  // 2.
  for (const char* target : {"/api/tags", "/api/tags", "/last", "/api/tags"}) {
    ASSERT_EQ(first.fetch(server.url(target)).code, CURLE_OK) << target;
  }
  ASSERT_EQ(second.fetch(server.url("/api/tags")).code, CURLE_OK);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  std::vector<std::size_t> connections;
  for (const auto& r : requests) connections.push_back(r.connection);
  EXPECT_THAT(connections, ElementsAre(0u, 0u, 0u, 1u, 2u));
  EXPECT_EQ(server.connections(), 3u);
}

TEST(ModelServer, AnswersFromTheQueueThenTheDefault) {
  ModelServer server;
  const std::string path = "/v1/chat/completions";
  server.enqueue(path, Reply::json(200, R"({"n":1})"));
  // A queued entry can also be a function of the request; here it returns the posted body to show
  // that it received the right one.
  server.enqueue(path, [](const RecordedRequest& request) {
    return Reply::json(201, "{\"echo\":" + request.body + "}");
  });
  server.set_default(path, Reply::error(503, "busy", "overloaded"));
  Client client;
  FetchOptions post;
  post.method = "POST";
  post.body = R"({"x":2})";

  std::vector<std::pair<long, std::string>> answers;
  // Four posts against two queued replies: 200 and 201 use up the queue, then the default answers
  // twice, which shows that it is not consumed.
  for (int i = 0; i < 4; ++i) {
    const auto answer = client.fetch(server.url(path), post);
    ASSERT_EQ(answer.code, CURLE_OK);
    answers.emplace_back(answer.status, answer.body);
  }
  // A path with neither queue nor default gets a 404 that names the path without its query.
  const auto unscripted = client.fetch(server.url("/api/show?x=1"));

  const auto busy = error_body(503, "busy", "overloaded");
  EXPECT_THAT(answers, ElementsAre(std::pair<long, std::string>{200, R"({"n":1})"},
                                   std::pair<long, std::string>{201, R"({"echo":{"x":2}})"},
                                   std::pair<long, std::string>{503, busy},
                                   std::pair<long, std::string>{503, busy}));
  EXPECT_EQ(unscripted.status, 404);
  EXPECT_THAT(unscripted.body, HasSubstr("no reply scripted for /api/show"));
}

TEST(ModelServer, ServesManyClientsAtOnce) {
  constexpr int kClients = 12;
  ModelServer server;
  const auto events = chat_stream_events({"a", "b"}, "m", Usage{1, 1});
  server.set_default("/v1/chat/completions", Reply::event_stream(events).paced(20ms));
  CURLM* multi = curl_multi_init();
  std::vector<std::unique_ptr<Client>> clients;
  // Sized up front, because curl holds pointers to the elements during the transfers and growing
  // the vector would move them.
  std::vector<Fetched> answers(kClients);
  // Drive the easy handles through one multi handle so that all transfers overlap.
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>());
    CURL* h = clients.back()->handle();
    curl_easy_setopt(h, CURLOPT_URL, server.url("/v1/chat/completions").c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20'000L);
    // The unary plus turns the lambda into a plain function pointer; curl_easy_setopt is variadic
    // and cannot convert a closure itself.
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* body) {
          static_cast<std::string*>(body)->append(data, size * count);
          return size * count;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answers[i].body);
    // Lets the loop over finished transfers find the result that belongs to a handle.
    curl_easy_setopt(h, CURLOPT_PRIVATE, &answers[i]);
    curl_multi_add_handle(multi, h);
  }
  // perform does the work that is possible without blocking and updates the running count; poll
  // then sleeps until a socket is ready or a second has passed.
  for (int running = kClients;;) {
    curl_multi_perform(multi, &running);
    if (running == 0) break;
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  int queued = 0;
  // With a multi handle the result code comes by message, not as a return value. The messages have
  // to be read before the handles are removed, which invalidates them.
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    Fetched* answer = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &answer);
    answer->code = message->data.result;
  }
  // Detach the easy handles before the multi handle goes; they still belong to their Client
  // objects, which clean them up later.
  for (auto& c : clients) curl_multi_remove_handle(multi, c->handle());
  curl_multi_cleanup(multi);

  for (const auto& answer : answers) {
    EXPECT_EQ(answer.code, CURLE_OK);
    EXPECT_EQ(answer.body, join(events));
  }
  std::set<std::size_t> connections;
  for (const auto& r : server.requests()) connections.insert(r.connection);
  // Transfers in one multi handle share a connection pool, so one that started after another had
  // ended could reuse its connection. Twelve distinct numbers mean that none did.
  EXPECT_EQ(connections.size(), static_cast<std::size_t>(kClients));
}

TEST(ModelServer, TakesALargeBodyAfterAnsweringExpectContinue) {
  ModelServer server;
  // The reply states the size the server counted, so the client side also proves that the
  // 3,145,728 bytes arrived.
  server.set_default("/v1/chat/completions", [](const RecordedRequest& request) {
    return Reply::json(200, "{\"bytes\":" + std::to_string(request.body.size()) + "}");
  });
  Client client;
  FetchOptions post;
  post.method = "POST";
  post.body = std::string(3 << 20, 'x');
  post.headers = {"Expect: 100-continue"};
  post.timeout_ms = 30'000;

  const auto answer = client.fetch(server.url("/v1/chat/completions"), post);

  // Unanswered, curl would wait out its 60 s expect time-out and hit the 30 s limit.
  ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
  EXPECT_EQ(answer.body, "{\"bytes\":" + std::to_string(3 << 20) + "}");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, *post.body);
}

// Destroys the server while two clients wait, one without a head and one with a head but no body,
// and checks that both are released by closed connections.
TEST(ModelServer, StoppingClosesConnectionsThatAwaitTheirAnswer) {
  auto server = std::make_unique<ModelServer>();
  server->set_default("/silent", Reply::silence());
  server->set_default("/stalled", Reply::stall_after_head());
  // The addresses are taken beforehand so that the client threads never touch the server object
  // while it is being destroyed.
  const auto silent_url = server->url("/silent");
  const auto stalled_url = server->url("/stalled");
  FetchOptions patient;
  // Far longer than the test should take, so an early end must come from the server and not from
  // the client's own limit.
  patient.timeout_ms = 60'000;
  Fetched silent;
  Fetched stalled;
  std::thread silent_client([&] { silent = Client().fetch(silent_url, patient); });
  std::thread stalled_client([&] { stalled = Client().fetch(stalled_url, patient); });

  // Both requests must have arrived before the server goes; a client still connecting would be
  // refused and report another error.
  EXPECT_TRUE(server->wait_for_requests(2, kPatience));
  server.reset();
  // The results are written by the threads, so they may be read only after the joins.
  silent_client.join();
  stalled_client.join();

  EXPECT_EQ(silent.code, CURLE_GOT_NOTHING) << curl_easy_strerror(silent.code);
  EXPECT_EQ(stalled.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(stalled.code);
  EXPECT_EQ(stalled.status, 200);
}

TEST(RefusingPort, RefusesConnectionsWhileItLives) {
  // Has to stay in scope during the fetch, as the refusal holds for the lifetime of this object.
  RefusingPort refusing;
  Client client;
  const auto answer = client.fetch(refusing.url("/"));
  EXPECT_EQ(answer.code, CURLE_COULDNT_CONNECT);
}

TEST(ModelServerBodies, WriteValidJsonWithTheUsageObject) {
  simdjson::ondemand::parser parser;
  // Line feed, quotes, backslash and a two-byte UTF-8 character must survive escaping and parsing
  // unchanged.
  const std::string tricky = "line\n\"quoted\" \\ caf\xc3\xa9";
  const auto events = chat_stream_events({tricky, "2"}, "m", Usage{5, 2});
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events.back(), "data: [DONE]\n\n");
  std::vector<std::string> contents;
  // Stops before the last event, since [DONE] is not JSON.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const std::string_view event = events[i];
    ASSERT_TRUE(event.substr(0, 6) == "data: " && event.substr(event.size() - 2) == "\n\n")
        << event;
    // Strips the 6 bytes of "data: " and the 2 line feeds, hence size minus 8. The padded string
    // is a copy with the spare bytes at its end that simdjson needs.
    simdjson::padded_string payload(event.substr(6, event.size() - 8));
    auto document = parser.iterate(payload);
    ASSERT_EQ(document.get_object().error(), simdjson::SUCCESS) << event;
    std::string_view content;
    // Events without a content text yield an error code here and are skipped, so the list holds
    // just the two pieces of text.
    if (document["choices"].at(0)["delta"]["content"].get(content) == simdjson::SUCCESS) {
      // Copied, because the view points into the parser's buffer, which the next iterate call
      // reuses.
      contents.emplace_back(content);
    }
  }
  EXPECT_THAT(contents, ElementsAre(tricky, "2"));

  // The two trailing line feeds can stay: they are whitespace to a JSON parser.
  simdjson::padded_string usage(usage_event("m", Usage{5, 2}).substr(6));
  auto document = parser.iterate(usage);
  EXPECT_EQ(uint64_t(document["usage"]["prompt_tokens"]), 5u);
  EXPECT_EQ(uint64_t(document["usage"]["completion_tokens"]), 2u);
  EXPECT_EQ(uint64_t(document["usage"]["total_tokens"]), 7u);

  simdjson::padded_string whole(chat_completion_body(tricky, "m"));
  auto completion = parser.iterate(whole);
  EXPECT_EQ(std::string_view(completion["choices"].at(0)["message"]["content"]), tricky);
  // Without a Usage argument the object is left out altogether, not written with zeros.
  EXPECT_EQ(completion["usage"].error(), simdjson::NO_SUCH_FIELD);
}

TEST(ModelServerBodies, ContextOverflowCarriesTheWordsOfAnOverflow) {
  const auto body = context_overflow_body();
  EXPECT_THAT(body, HasSubstr("exceed"));
  EXPECT_THAT(body, HasSubstr("context"));
}

// The sample is 12 bytes long. Offsets 9 and 10 cut inside the first CRLF; 0, a repeated 3 and the
// end 12 are accepted and lose no bytes when joined. A descending offset or one past the end, 13,
// throws.
TEST(ModelServerBodies, SplitAtCutsAnywhereAndJoinsBack) {
  const std::string bytes = "data: {}\r\n\r\n";
  EXPECT_THAT(split_at(bytes, {9, 10}), ElementsAre("data: {}\r", "\n", "\r\n"));
  EXPECT_THAT(split_at(bytes, {}), ElementsAre(bytes));
  EXPECT_EQ(join(split_at(bytes, {0, 3, 3, 12})), bytes);
  EXPECT_THROW(split_at(bytes, {5, 4}), std::invalid_argument);
  EXPECT_THROW(split_at(bytes, {13}), std::invalid_argument);
}

}  // namespace
}  // namespace tollgard::test
