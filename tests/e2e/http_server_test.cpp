// The HTTP server on a real loopback socket, spoken to over HTTP/1.1 and HTTP/2 with prior
// knowledge by clients that show the wire: framing, chunk boundaries, resets, flow control.
#include "net/http_server.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "server/router.hpp"
#include "support/h2_client.hpp"
#include "support/h2_frames.hpp"
#include "support/http1_client.hpp"
#include "support/test_bodies.hpp"

namespace tollgard::net {
namespace {

using test::H2Client;
using test::Http1Connection;

// Answers with what it received: "METHOD PATH QUERY BODY_SIZE TOO_LARGE".
awaitable<Response> echo(Request request) {
  Response response;
  response.headers.push_back({"content-type", "text/plain"});
  if (const auto value = find_header(request.headers, "x-test")) {
    response.headers.push_back({"x-echo", std::string(*value)});
  }
  response.body = fmt::format("{} {} {} {} {}", request.method, request.path,
                              request.query.empty() ? "-" : request.query, request.body.size(),
                              request.body_too_large);
  co_return response;
}

std::string header_or_empty(const Headers& headers, std::string_view name) {
  const auto value = find_header(headers, name);
  return value ? std::string(*value) : std::string();
}

class HttpServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (auto current = feed()) current->close();
    server_.reset();
  }

  void start(Handler handler, ServerOptions options = {}) {
    options.address = "127.0.0.1";
    options.port = 0;
    if (options.workers == 0) options.workers = 2;
    server_ = std::make_unique<HttpServer>(std::move(options), std::move(handler));
    const auto started = server_->start();
    ASSERT_TRUE(started.ok());
    ASSERT_NE(server_->port(), 0);
  }

  // A server whose every answer streams the test's current feed.
  void start_streaming(ServerOptions options = {}) {
    new_feed();
    start(
        [this](Request) -> awaitable<Response> {
          Response response;
          response.headers.push_back({"content-type", "text/event-stream"});
          response.body = feed()->body();
          co_return response;
        },
        options);
  }

  // Replaces the feed that the next streamed answer reads.
  void new_feed() {
    auto fresh = std::make_shared<test::BodyFeed>(feed_context_.get_executor());
    std::lock_guard lock(feed_mutex_);
    feed_ = std::move(fresh);
  }
  std::shared_ptr<test::BodyFeed> feed() {
    std::lock_guard lock(feed_mutex_);
    return feed_;
  }

  std::uint16_t port() const { return server_->port(); }

  // Holds the feeds' channel machinery; never run. Declared first, so it outlives the
  // server's tasks that may still hold a feed.
  boost::asio::io_context feed_context_;
  std::unique_ptr<HttpServer> server_;
  std::mutex feed_mutex_;
  std::shared_ptr<test::BodyFeed> feed_;
};

TEST_F(HttpServerTest, Http1ServesSeveralRequestsOnOneKeepAliveConnection) {
  start(echo);
  Http1Connection connection(port());
  connection.send("GET /health HTTP/1.1\r\nhost: x\r\nX-Test: one\r\n\r\n");
  const auto first = connection.read_response();
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, "GET /health - 0 false");
  EXPECT_EQ(header_or_empty(first.headers, "x-echo"), "one");
  EXPECT_EQ(header_or_empty(first.headers, "content-length"), std::to_string(first.body.size()));

  // Two pipelined requests in one write: the second must not be lost in the first's buffer.
  connection.send(
      "POST /v1/chat/completions?a=1&b=2 HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nhello"
      "DELETE /x HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(connection.read_response().body, "POST /v1/chat/completions a=1&b=2 5 false");
  EXPECT_EQ(connection.read_response().body, "DELETE /x - 0 false");

  connection.send("GET /last HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
  const auto last = connection.read_response();
  EXPECT_EQ(last.body, "GET /last - 0 false");
  EXPECT_EQ(header_or_empty(last.headers, "connection"), "close");
  EXPECT_TRUE(connection.closed_by_server());
}

TEST_F(HttpServerTest, Http1BodyIsReceivedByteExactWhateverHowItArrives) {
  start([](Request request) -> awaitable<Response> {
    Response response;
    response.headers.push_back({"content-type", "text/plain"});
    response.body = std::move(request.body);
    co_return response;
  });
  std::string body;
  for (int i = 0; body.size() < 300'000; ++i) body += fmt::format("line {} \"quoted\"\n", i);
  const std::string head = fmt::format(
      "POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ncontent-length: {}\r\n\r\n", body.size());
  Http1Connection connection(port());
  // Part of the body with the head, the rest in two writes, the last one followed by the
  // next request: each byte must land in its own request.
  connection.send(head + body.substr(0, 10));
  connection.send(body.substr(10, 100'000));
  connection.send(body.substr(100'010) +
                  "POST /next HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\n\r\nabc");
  EXPECT_EQ(connection.read_response().body, body);
  EXPECT_EQ(connection.read_response().body, "abc");
}

TEST_F(HttpServerTest, Http1HeadGetsLengthButNoBody) {
  start(echo);
  Http1Connection connection(port());
  connection.send("HEAD /ollama/tags HTTP/1.1\r\nhost: x\r\n\r\n");
  const auto head = connection.read_response(/*head_request=*/true);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(header_or_empty(head.headers, "content-length"),
            std::to_string(std::string("HEAD /ollama/tags - 0 false").size()));
  // Had a body been sent, it would be read here in place of the next status line.
  connection.send("GET /next HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(connection.read_response().body, "GET /next - 0 false");
}

TEST_F(HttpServerTest, Http1AnswersMalformedAndOversizedHeadsAndCloses) {
  ServerOptions options;
  options.header_limit = 1024;
  start(echo, options);
  struct Case {
    std::string request;
    unsigned status;
  };
  const Case cases[] = {
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nhost: x\r\ncontent-length: abc\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nhost: x\r\nx-big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    Http1Connection connection(port());
    connection.send(c.request);
    EXPECT_EQ(connection.read_response().status, c.status) << c.request.substr(0, 40);
    EXPECT_TRUE(connection.closed_by_server());
  }
}

TEST_F(HttpServerTest, Http1HeadIsReadWhateverHowItArrives) {
  ServerOptions options;
  options.header_limit = 1024;
  start(echo, options);
  // A head of exactly `size` bytes, longer than the server's first read.
  const auto head_of = [](std::size_t size) {
    std::string head =
        "POST /v1/p?q=1 HTTP/1.1\r\nhost: x\r\nx-test: \tvalue \r\ncontent-length: 4\r\n";
    const std::string filler_start = "x-filler: ";
    head +=
        filler_start + std::string(size - head.size() - filler_start.size() - 4, 'f') + "\r\n\r\n";
    return head;
  };
  const std::string head = head_of(700);
  // Where the request is cut in two, the second part sent once the server has had time to
  // read the first: inside the blank line that ends the head, and elsewhere.
  for (const std::size_t cut : {head.size() - 1, head.size() - 2, head.size() - 3, std::size_t{10},
                                std::size_t{300}, head.size()}) {
    Http1Connection connection(port());
    const std::string request = head + "body";
    for (int round = 0; round < 2; ++round) {
      connection.send(request.substr(0, cut));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      connection.send(request.substr(cut));
      const auto answer = connection.read_response();
      EXPECT_EQ(answer.status, 200u) << "cut at " << cut;
      EXPECT_EQ(answer.body, "POST /v1/p q=1 4 false");
      EXPECT_EQ(header_or_empty(answer.headers, "x-echo"), "value");
    }
  }
  // A head as long as the limit, its blank line included, is served; a longer one is refused.
  EXPECT_EQ(test::http1_exchange(port(), head_of(1024) + "body").status, 200u);
  EXPECT_EQ(test::http1_exchange(port(), head_of(1200) + "body").status, 431u);
}

awaitable<Response> answer_or_throw(Request request) {
  if (request.path == "/throw") throw std::runtime_error("handler bug");
  co_return Response{};
}

TEST_F(HttpServerTest, HandlerExceptionIsAnswered500AndTheConnectionGoesOn) {
  // A handler may fail inside its coroutine (/throw) or while it is called, before any
  // coroutine exists (/throw-at-call).
  start([](Request request) -> awaitable<Response> {
    if (request.path == "/throw-at-call") throw std::runtime_error("handler bug at the call");
    return answer_or_throw(std::move(request));
  });
  Http1Connection connection(port());
  for (const char* path : {"/throw", "/throw-at-call"}) {
    connection.send(fmt::format("GET {} HTTP/1.1\r\nhost: x\r\n\r\n", path));
    EXPECT_EQ(connection.read_response().status, 500u) << path;
    connection.send("GET /fine HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_EQ(connection.read_response().status, 200u) << path;
  }

  H2Client client(port());
  for (const char* path : {"/throw", "/throw-at-call"}) {
    EXPECT_EQ(client.wait(client.submit("GET", path)).status, 500u) << path;
    EXPECT_EQ(client.wait(client.submit("GET", "/fine")).status, 200u) << path;
  }
}

TEST_F(HttpServerTest, Http1StreamsEachChunkBeforeTheNextIsProduced) {
  start_streaming();
  Http1Connection connection(port());
  connection.send("POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n");
  const auto head = connection.read_head();
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.chunked);
  EXPECT_EQ(header_or_empty(head.headers, "content-type"), "text/event-stream");
  feed()->push("data: one\n\n");
  EXPECT_EQ(connection.read_chunk(), "data: one\n\n");
  feed()->push("");  // an empty chunk must not end the body
  feed()->push("data: two\n\n");
  EXPECT_EQ(connection.read_chunk(), "data: two\n\n");
  feed()->end();
  EXPECT_EQ(connection.read_chunk(), std::nullopt);
  EXPECT_TRUE(feed()->wait_dropped());

  // The connection carries another request after a finished stream.
  connection.send("GET /again HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(connection.read_head().status, 200u);
}

TEST_F(HttpServerTest, Http1FailedStreamClosesWithoutTerminatingChunk) {
  start_streaming();
  Http1Connection connection(port());
  connection.send("GET /s HTTP/1.1\r\nhost: x\r\n\r\n");
  feed()->push("partial");
  feed()->fail();
  const auto response = connection.read_response();
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "partial");
  EXPECT_FALSE(response.complete);
}

TEST_F(HttpServerTest, StreamIsDroppedWhenTheClientLeaves) {
  start_streaming();
  {
    Http1Connection connection(port());
    connection.send("GET /s HTTP/1.1\r\nhost: x\r\n\r\n");
    feed()->push("first");
    connection.read_head();
    EXPECT_EQ(connection.read_chunk(), "first");
  }
  // A write to the closed connection fails sooner or later; the stream is dropped then.
  EXPECT_TRUE(test::eventually([&] {
    feed()->push("more");
    return feed()->dropped();
  }));
}

TEST_F(HttpServerTest, Http1StreamToAClientThatStopsReadingEndsAtTheWriteDeadline) {
  ServerOptions options;
  options.write_timeout = std::chrono::milliseconds(300);
  start_streaming(options);
  Http1Connection connection(port(), /*receive_buffer=*/16 * 1024);
  connection.send("GET /s HTTP/1.1\r\nhost: x\r\n\r\n");
  feed()->push("first");
  EXPECT_EQ(connection.read_head().status, 200u);
  EXPECT_EQ(connection.read_chunk(), "first");
  // More than the socket buffers of both sides hold: while the client reads nothing the write
  // cannot finish, and its deadline must end the stream.
  feed()->push(std::string(16 * 1024 * 1024, 'x'));
  EXPECT_TRUE(feed()->wait_dropped());
  EXPECT_TRUE(connection.closed_by_server());
}

TEST_F(HttpServerTest, Http1TimeLimitsRunOnlyWhileTheClientIsAwaited) {
  // Every limit is short; the handler and the stream's producer each take several times
  // longer, and neither may cost the client its answer or its connection.
  ServerOptions options;
  options.idle_timeout = options.header_timeout = options.body_timeout =
      std::chrono::milliseconds(200);
  // Long enough for a busy machine, under ThreadSanitizer too, to take the large chunk below;
  // the pauses are longer still, so that a limit counting them would end the connection.
  options.write_timeout = std::chrono::milliseconds(1500);
  constexpr auto kPause = std::chrono::milliseconds(2000);
  new_feed();
  start(
      [this, kPause](Request request) -> awaitable<Response> {
        Response response;
        if (request.path == "/stream") {
          response.body = feed()->body();
          co_return response;
        }
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(kPause);
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        response.body = "slow " + request.body;
        co_return response;
      },
      options);

  // A small receive buffer, so that a large chunk cannot be written at once.
  Http1Connection connection(port(), /*receive_buffer=*/16 * 1024);
  for (int round = 0; round < 2; ++round) {
    connection.send("POST /slow HTTP/1.1\r\nhost: x\r\ncontent-length: 4\r\n\r\nbody");
    const auto answer = connection.read_response();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "slow body");
  }

  connection.send("GET /stream HTTP/1.1\r\nhost: x\r\n\r\n");
  feed()->push("first");
  EXPECT_EQ(connection.read_head().status, 200u);
  EXPECT_EQ(connection.read_chunk(), "first");
  // A chunk larger than the socket buffers waits for the client under the write limit; the
  // pause after it is the producer's, not the client's.
  const std::string large(4 * 1024 * 1024, 'x');
  feed()->push(large);
  EXPECT_EQ(connection.read_chunk(), large);
  std::this_thread::sleep_for(kPause);
  feed()->push("last");
  EXPECT_EQ(connection.read_chunk(), "last");
  feed()->end();
  EXPECT_EQ(connection.read_chunk(), std::nullopt);

  // Idle past the limit, the connection is closed.
  EXPECT_TRUE(connection.closed_by_server());
}

TEST_F(HttpServerTest, Http2StreamIsDroppedWhenTheClientLeaves) {
  start_streaming();
  {
    H2Client client(port());
    const auto id = client.submit("GET", "/s");
    feed()->push("first");
    while (client.response(id).body.empty() && client.pump()) {
    }
    EXPECT_EQ(client.response(id).body, "first");
  }
  // The server learns of the close when it next reads or writes; each push gives it a write,
  // so this keeps pushing rather than only waiting for the drop.
  EXPECT_TRUE(test::eventually([&] {
    feed()->push("more");
    return feed()->dropped();
  }));
}

TEST_F(HttpServerTest, BodyLimitMarksLongerBodiesOnBothProtocols) {
  ServerOptions options;
  options.body_limit = 4096;
  start(echo, options);
  const std::string exact(4096, 'x');
  const std::string over(4097, 'x');

  // HTTP/1.1 with a declared length: the longer body is not read and the connection closes.
  EXPECT_EQ(test::http1_exchange(
                port(), "POST /p HTTP/1.1\r\nhost: x\r\ncontent-length: 4096\r\n\r\n" + exact)
                .body,
            "POST /p - 4096 false");
  {
    Http1Connection connection(port());
    connection.send("POST /p HTTP/1.1\r\nhost: x\r\ncontent-length: 4097\r\n\r\n" + over);
    const auto response = connection.read_response();
    EXPECT_EQ(response.body, "POST /p - 0 true");
    EXPECT_EQ(header_or_empty(response.headers, "connection"), "close");
    EXPECT_TRUE(connection.closed_by_server());
  }
  // HTTP/1.1 chunked: the length is known only while reading.
  const auto chunked = [](const std::string& body) {
    return fmt::format(
        "POST /c HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
        body.size(), body);
  };
  EXPECT_EQ(test::http1_exchange(port(), chunked(exact)).body, "POST /c - 4096 false");
  EXPECT_EQ(test::http1_exchange(port(), chunked(over)).body, "POST /c - 0 true");

  // HTTP/2: the stream's data is counted as it arrives.
  H2Client client(port());
  EXPECT_EQ(client.wait(client.submit("POST", "/h", {}, exact)).body, "POST /h - 4096 false");
  EXPECT_EQ(client.wait(client.submit("POST", "/h", {}, over)).body, "POST /h - 0 true");
  EXPECT_EQ(client.wait(client.submit("POST", "/h", {}, "after")).body, "POST /h - 5 false");
}

TEST_F(HttpServerTest, Http1ExpectContinueIsAnsweredOnlyForAcceptableBodies) {
  ServerOptions options;
  options.body_limit = 4096;
  start(echo, options);
  Http1Connection connection(port());
  connection.send(
      "POST /p HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\ncontent-length: 3\r\n\r\n");
  EXPECT_EQ(connection.read_head().status, 100u);
  connection.send("abc");
  EXPECT_EQ(connection.read_response().body, "POST /p - 3 false");

  // Too long: the final answer comes at once, and the client never sends the body.
  Http1Connection refused(port());
  refused.send(
      "POST /p HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\ncontent-length: 5000\r\n\r\n");
  const auto response = refused.read_response();
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "POST /p - 0 true");
}

TEST_F(HttpServerTest, IdleAndSlowClientsAreDisconnected) {
  ServerOptions options;
  // Short, yet long enough that a busy machine still delivers a prompt client's bytes in time.
  options.idle_timeout = std::chrono::milliseconds(500);
  options.header_timeout = std::chrono::milliseconds(500);
  start(echo, options);
  Http1Connection silent(port());
  EXPECT_TRUE(silent.closed_by_server());

  Http1Connection half_head(port());
  half_head.send("GET / HTTP/1.1\r\nhost:");
  EXPECT_TRUE(half_head.closed_by_server());

  Http1Connection after_answer(port());
  after_answer.send("GET / HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(after_answer.read_response().status, 200u);
  EXPECT_TRUE(after_answer.closed_by_server());

  H2Client client(port());
  EXPECT_EQ(client.wait(client.submit("GET", "/")).status, 200u);
  while (client.pump()) {
  }
  EXPECT_TRUE(client.connection_closed());
}

// Between requests a keep-alive connection waits without its serving coroutine; it must still
// take its next request, keep its idle time limit and hold its connection slot until it closes.
TEST_F(HttpServerTest, Http1IdleConnectionTakesItsNextRequestAndHoldsItsSlotUntilItCloses) {
  ServerOptions options;
  options.idle_timeout = std::chrono::milliseconds(1500);
  options.workers = 1;
  start(echo, options);
  const std::string request = "POST /p HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\n\r\nabc";

  auto returning = std::make_unique<Http1Connection>(port());
  Http1Connection idling(port());
  for (auto* connection : {returning.get(), &idling}) {
    connection->send(request);
    EXPECT_EQ(connection->read_response().body, "POST /p - 3 false");
  }
  // Long enough for both to be waiting idle, well inside the time limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server_->open_connections(), 2u);
  for (int i = 0; i < 2; ++i) {
    returning->send(request);
    const auto response = returning->read_response();
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, "POST /p - 3 false");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  returning.reset();  // the client closes while the connection is idle
  EXPECT_TRUE(test::eventually([&] { return server_->open_connections() == 1; }));
  EXPECT_TRUE(idling.closed_by_server());  // by the idle time limit
  EXPECT_TRUE(test::eventually([&] { return server_->open_connections() == 0; }));
}

TEST_F(HttpServerTest, Http1SlowReaderBoundsHowFarTheBodyIsPulled) {
  auto counter = std::make_shared<test::PullCounter>();
  constexpr std::size_t kChunk = 16 * 1024;
  constexpr std::size_t kChunks = 4096;  // 64 MiB if nothing held the producer back
  start([counter](Request) -> awaitable<Response> {
    Response response;
    response.body = test::counted_body(counter, kChunk, kChunks);
    co_return response;
  });
  {
    Http1Connection connection(port(), /*receive_buffer=*/16 * 1024);
    connection.send("GET /s HTTP/1.1\r\nhost: x\r\n\r\n");
    // The client reads nothing; the producer must stall once the socket buffers are full.
    std::uint64_t seen = 0;
    ASSERT_TRUE(test::eventually([&] {
      const auto now = counter->pulled.load();
      const bool settled = now > 0 && now == seen;
      seen = now;
      if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return settled;
    }));
    EXPECT_LT(counter->pulled.load(), 12u * 1024 * 1024);
    EXPECT_FALSE(counter->dropped.load());
  }
  EXPECT_TRUE(counter->wait_dropped());
}

TEST_F(HttpServerTest, Http2FlowControlHoldsTheProducerBack) {
  auto counter = std::make_shared<test::PullCounter>();
  constexpr std::size_t kChunk = 16 * 1024;
  constexpr std::size_t kChunks = 64;  // 1 MiB
  start([counter](Request) -> awaitable<Response> {
    Response response;
    response.body = test::counted_body(counter, kChunk, kChunks);
    co_return response;
  });
  H2Client client(port());
  const auto id = client.submit("GET", "/s");
  // Without reading, the client grants only the initial 65,535-byte window.
  std::uint64_t seen = 0;
  ASSERT_TRUE(test::eventually([&] {
    const auto now = counter->pulled.load();
    const bool settled = now > 0 && now == seen;
    seen = now;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return settled;
  }));
  EXPECT_LE(counter->pulled.load(), 65535u + 2 * kChunk);

  const auto& response = client.wait(id);
  EXPECT_EQ(response.error_code, 0u);
  ASSERT_EQ(response.body.size(), kChunk * kChunks);
  for (std::size_t i = 0; i < kChunks; ++i) {
    ASSERT_EQ(response.body[i * kChunk], static_cast<char>('a' + i % 26)) << i;
    ASSERT_EQ(response.body[i * kChunk + kChunk - 1], static_cast<char>('a' + i % 26)) << i;
  }
}

TEST_F(HttpServerTest, Http2ServesRequestsWithPriorKnowledge) {
  start(echo);
  H2Client client(port());
  const auto get = client.submit("GET", "/v1/models?x=1", {{"x-test", "two"}});
  const auto post = client.submit("POST", "/v1/chat/completions", {}, "{\"a\":1}");
  const auto head = client.submit("HEAD", "/ollama/tags");
  const auto& got = client.wait(get);
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, "GET /v1/models x=1 0 false");
  EXPECT_EQ(header_or_empty(got.headers, "x-echo"), "two");
  EXPECT_EQ(header_or_empty(got.headers, "content-length"), std::to_string(got.body.size()));
  EXPECT_EQ(client.wait(post).body, "POST /v1/chat/completions - 7 false");
  const auto& headed = client.wait(head);
  EXPECT_EQ(headed.status, 200u);
  EXPECT_TRUE(headed.body.empty());
  EXPECT_EQ(header_or_empty(headed.headers, "content-length"),
            std::to_string(std::string("HEAD /ollama/tags - 0 false").size()));
}

TEST_F(HttpServerTest, Http2ServesStreamsConcurrently) {
  // Each handler waits until all three are running: served one after another, they would
  // never all start.
  auto running = std::make_shared<std::atomic<int>>(0);
  start([running](Request) -> awaitable<Response> {
    running->fetch_add(1);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 5000 && running->load() < 3; ++i) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    Response response;
    response.status = running->load() >= 3 ? 200 : 503;
    co_return response;
  });
  H2Client client(port());
  const std::int32_t ids[] = {client.submit("GET", "/a"), client.submit("GET", "/b"),
                              client.submit("GET", "/c")};
  for (const auto id : ids) EXPECT_EQ(client.wait(id).status, 200u);
}

TEST_F(HttpServerTest, Http2AnswersCompletedRequestsAfterTheClientStopsSending) {
  // The answers are still being produced when the client's end of input arrives.
  start([](Request request) -> awaitable<Response> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(300));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    Response response;
    response.status = 200;
    response.body = "answer for " + request.path;
    co_return response;
  });
  H2Client client(port());
  const auto first = client.submit("GET", "/a");
  const auto second = client.submit("POST", "/b", {}, "body");
  client.finish_sending();
  const auto& a = client.wait(first);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, "answer for /a");
  const auto& b = client.wait(second);
  EXPECT_EQ(b.status, 200u);
  EXPECT_EQ(b.body, "answer for /b");
  // With nothing more owed, the server closes the connection.
  while (client.pump()) {
  }
  EXPECT_TRUE(client.connection_closed());
}

TEST_F(HttpServerTest, Http2ClientThatStopsSendingWithItsWindowShutIsLetGoAtTheWriteDeadline) {
  // Found by fuzzing: a client that sets its flow-control window to 0, asks, and half-closes
  // can never take its answer; the connection must still end.
  ServerOptions options;
  options.write_timeout = std::chrono::milliseconds(300);
  start(echo, options);
  const std::string initial_window_zero("\x00\x04\x00\x00\x00\x00", 6);
  Http1Connection connection(port());
  connection.send(std::string(test::kPreface) +
                  test::frame(test::kSettings, 0, 0, initial_window_zero) +
                  test::get_health_headers(1, test::kEndStream | test::kEndHeaders));
  connection.finish_sending();
  EXPECT_TRUE(connection.closed_by_server());
}

TEST_F(HttpServerTest, Http2StreamsEachChunkBeforeTheNextIsProduced) {
  start_streaming();
  H2Client client(port());
  const auto id = client.submit("POST", "/v1/chat/completions", {}, "{}");
  feed()->push("data: one\n\n");
  while (client.response(id).body.size() < 11 && client.pump()) {
  }
  EXPECT_EQ(client.response(id).status, 200u);
  EXPECT_EQ(header_or_empty(client.response(id).headers, "content-type"), "text/event-stream");
  EXPECT_EQ(client.response(id).body, "data: one\n\n");
  feed()->push("data: two\n\n");
  feed()->end();
  const auto& response = client.wait(id);
  EXPECT_EQ(response.body, "data: one\n\ndata: two\n\n");
  EXPECT_EQ(response.error_code, 0u);
}

TEST_F(HttpServerTest, Http2FailedStreamIsReset) {
  start_streaming();
  H2Client client(port());
  const auto id = client.submit("GET", "/s");
  feed()->push("partial");
  feed()->fail();
  const auto& response = client.wait(id);
  EXPECT_EQ(response.body, "partial");
  EXPECT_EQ(response.error_code, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  // Only the stream ends; the connection serves the next one.
  new_feed();
  const auto next = client.submit("GET", "/s");
  feed()->push("ok");
  feed()->end();
  EXPECT_EQ(client.wait(next).body, "ok");
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

TEST_F(HttpServerTest, CurlTalksToTheServerOverBothProtocols) {
  // libcurl asks for 100 Continue before bodies above 1 MiB: it must get it promptly.
  const std::string body(2097152, 'x');
  start(echo);
  struct Case {
    long version;
    const char* method;
  };
  for (const auto& c :
       {Case{CURL_HTTP_VERSION_1_1, "POST"}, Case{CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE, "POST"}}) {
    CURL* curl = curl_easy_init();
    std::string received;
    const auto url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", port());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, c.version);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    long status = 0;
    long version = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(version,
              c.version == CURL_HTTP_VERSION_1_1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(received, "POST /v1/chat/completions - 2097152 false");
    curl_easy_cleanup(curl);
  }
}

// The gateway's router behind the real server, at the real body limit.
class RouterServingTest : public HttpServerTest {
 protected:
  void SetUp() override {
    server::RouteHandlers handlers;
    const auto named = [](std::string name) {
      return [name](Request request) -> awaitable<Response> {
        Response response;
        response.body = name + " " + request.method + " " + std::to_string(request.body.size());
        co_return response;
      };
    };
    handlers.chat_completions = named("chat");
    handlers.models = named("models");
    handlers.health = named("health");
    handlers.stats = named("stats");
    handlers.ollama_ps = named("ps");
    handlers.ollama_tags = named("tags");
    handlers.ollama_show = named("show");
    start(server::as_handler(
        std::make_shared<const server::Router>(server::make_router(std::move(handlers)))));
  }
};

TEST_F(RouterServingTest, AnswersEveryCaseWithCorsHeadersOnBothProtocols) {
  struct Case {
    std::string method;
    std::string path;
    unsigned status;
    std::string body;
    std::string allow;
  };
  const Case cases[] = {
      {"GET", "/v1/chat/completions", 200, "chat GET 0", ""},
      {"PUT", "/stats", 200, "stats PUT 0", ""},
      {"GET", "/ollama/tags", 200, "tags GET 0", ""},
      {"HEAD", "/ollama/tags", 200, "", ""},
      {"DELETE", "/ollama/tags", 405, "", "GET,HEAD"},
      {"GET", "/ollama/show", 405, "", "POST"},
      {"OPTIONS", "/stats", 200, "", ""},
      {"OPTIONS", "/nowhere", 200, "", ""},
      {"GET", "/v1/models/", 404, "", ""},
      {"GET", "/v1", 404, "", ""},
  };
  H2Client h2(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const bool head = c.method == "HEAD";
    const auto h1 = test::http1_exchange(
        port(), c.method + " " + c.path + " HTTP/1.1\r\nhost: x\r\n\r\n", head);
    const auto& h2_response = h2.wait(h2.submit(c.method, c.path));
    for (const auto* response : {&h1.headers, &h2_response.headers}) {
      EXPECT_EQ(header_or_empty(*response, "access-control-allow-origin"), "*");
      EXPECT_NE(header_or_empty(*response, "vary").find("access-control-request-headers"),
                std::string::npos);
      EXPECT_EQ(header_or_empty(*response, "allow"), c.allow);
      EXPECT_EQ(header_or_empty(*response, "access-control-allow-methods"),
                c.method == "OPTIONS" ? "GET,POST,OPTIONS" : "");
    }
    EXPECT_EQ(h1.status, c.status);
    EXPECT_EQ(h2_response.status, c.status);
    EXPECT_EQ(h1.body, c.body);
    EXPECT_EQ(h2_response.body, c.body);
  }
}

TEST_F(RouterServingTest, ChatBodyOfTwoMebibytesIsReadAndOneByteMoreIs413) {
  const std::string exact(2097152, 'x');
  const std::string over(2097153, 'x');
  const auto post = [](const std::string& body) {
    return fmt::format(
        "POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ncontent-length: {}\r\n\r\n{}",
        body.size(), body);
  };
  EXPECT_EQ(test::http1_exchange(port(), post(exact)).body, "chat POST 2097152");
  const auto refused = test::http1_exchange(port(), post(over));
  EXPECT_EQ(refused.status, 413u);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(header_or_empty(refused.headers, "access-control-allow-origin"), "*");

  H2Client client(port());
  EXPECT_EQ(client.wait(client.submit("POST", "/v1/chat/completions", {}, exact)).body,
            "chat POST 2097152");
  EXPECT_EQ(client.wait(client.submit("POST", "/v1/chat/completions", {}, over)).status, 413u);
  // Routes that do not read the body ignore its length.
  EXPECT_EQ(client.wait(client.submit("POST", "/health", {}, over)).body, "health POST 0");
}

}  // namespace
}  // namespace tollgard::net
