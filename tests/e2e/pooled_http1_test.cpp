// The outbound client's pooled HTTP/1.1 path (plain http:// with no proxy) against loopback
// servers: which connections are reused, and which are not.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "error/error.hpp"
#include "net/http_client.hpp"
#include "support/http_client_for_tests.hpp"
#include "support/loopback_server.hpp"
#include "support/run_coroutine.hpp"

namespace tollgard::net {
namespace {

using namespace std::chrono_literals;
using error::error_chain;
using test::http_response;
using test::LoopbackConnection;
using test::LoopbackServer;
using test::ReceivedRequest;
using test::run_coroutine;
using test::serve_each;

// Variables that could send requests through a proxy, and so away from the pooled path tested
// here, or change which hosts bypass one.
constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "all_proxy",
                                           "ALL_PROXY",  "no_proxy",   "NO_PROXY"};

// Frames data as one HTTP chunk, with its size in hexadecimal: "whole " becomes "6\r\nwhole \r\n",
// and 17 bytes get the size line "11". Empty data would produce "0\r\n\r\n", which ends the body,
// so callers write the final chunk themselves.
std::string chunk(std::string_view data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// Each test gets a new client and context, so connections counted by a server come from that test
// alone. The members are destroyed in reverse order, the client before the context.
class PooledHttp1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the client is made, so that it finds no proxy settings whether it reads them
    // at construction or later. The change applies to the whole test process.
    for (const char* name : kProxyVariables) ::unsetenv(name);
    client_ = test::make_http_client();
  }

  // Runs one client operation to its result on the shared context. Successive calls must use the
  // same context, as a kept connection is tied to the one it was opened on.
  template <class T>
  T await_on(awaitable<T> operation) {
    return test::run_to_result(context_, std::move(operation));
  }

  // Sends a GET and reads the whole answer; the body, or the error's chain.
  std::string fetch(const std::string& url) {
    // Failures are returned as text, so a comparison with the expected body fails and shows the
    // cause. Reading the body to its end is also what lets the connection go back for reuse.
    OutboundRequest request{"GET", url, {}, ""};
    auto sent = await_on(client_->send(std::move(request)));
    if (!sent) return "send failed: " + error_chain(sent.error());
    auto body = await_on(sent->body.read_all());
    if (!body) return "body failed: " + error_chain(body.error());
    return *body;
  }

  boost::asio::io_context context_;
  std::shared_ptr<HttpClient> client_;
};

TEST_F(PooledHttp1Test, BodiesOfEveryFramingArriveWholeAndOnlyReusableConnectionsAreReused) {
  struct Case {
    std::string name;
    std::string answer;  // a whole answer to each request
    bool reusable;
  };
  const Case cases[] = {
      {"content length", http_response(200, "whole body"), true},
      {"chunked, with a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("whole ") + chunk("body") +
           "0\r\nx-trailer: t\r\n\r\n",
       true},
      {"no body framing: ends with the connection",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nwhole body", false},
      {"connection: close with a length", http_response(200, "whole body", "Connection: close\r\n"),
       false},
      {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nwhole body",
       false},
      {"HTTP/1.0 with keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 10\r\n\r\nwhole body", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a length or chunked framing, closing is the only way to mark the end of the body, so
    // the server must finish the connection. In the other cases the server keeps reading, which
    // leaves the decision not to reuse a connection to the client.
    const bool ends_with_connection = c.answer.find("Length") == std::string::npos &&
                                      c.answer.find("chunked") == std::string::npos;
    LoopbackServer server([&](LoopbackConnection& connection) {
      while (auto request = connection.read_request()) {
        if (!connection.write(c.answer)) return;
        if (ends_with_connection) {
          connection.finish();
          connection.wait_closed();
          return;
        }
      }
    });

    EXPECT_EQ(fetch(server.url("/one")), "whole body");
    EXPECT_EQ(fetch(server.url("/two")), "whole body");
    // Two fetches need one connection if it was reused and two if it was not. The server is new
    // for each case, so the count starts from zero.
    EXPECT_EQ(server.accepted(), c.reusable ? 1u : 2u);
  }
}

// A streamed body is read as its bytes come, waiting between them with no read pending; each
// framing must still arrive whole when its pieces come apart (a chunk's size line, data and
// line end split across writes), and one cut short must fail.
TEST_F(PooledHttp1Test, StreamedBodiesArrivingInPiecesAreReadWhole) {
  struct Case {
    std::string name;
    std::string head;
    std::vector<std::string> pieces;  // written one at a time, a pause between them
    bool closes;                      // the upstream closes after the last piece
    std::string expected;             // the body, or "error" for a body that fails
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Cuts the bytes at the given end offsets and adds the total length as the last one, so nothing
  // is lost: eight offsets yield nine pieces.
  const auto split = [](const std::string& bytes, std::vector<std::size_t> offsets) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    offsets.push_back(bytes.size());
    for (const std::size_t to : offsets) {
      pieces.push_back(bytes.substr(from, to - from));
      from = to;
    }
    return pieces;
  };
  // In the first case offset 1 splits the size "11", so a reader acting on the first "1" would
  // take the chunk for 1 byte instead of 17. Offset 22 falls between the carriage return and line
  // feed after the data, 24 right after the size "f", and 47 before the very last line feed. In
  // the last case the size line "10" promises 16 bytes, but only the 9 of "data: one" come before
  // the connection ends, which must not pass for a complete body.
  const Case cases[] = {
      {"chunked, split inside size lines, data and line ends", chunked,
       // 11\r\n | data: one event\n\n | \r\n | f\r\n | data: two event | \r\n | 0\r\n\r\n
       split(chunk("data: one event\n\n") + chunk("data: two event") + "0\r\n\r\n",
             {1, 8, 21, 22, 24, 40, 43, 47}),
       false, "data: one event\n\ndata: two event"},
      {"content length, in three pieces",
       "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n",
       {"data: ", "one ", "event"},
       false,
       "data: one event"},
      {"ends with the connection",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
       {"data: ", "one ", "event"},
       true,
       "data: one event"},
      {"chunked, cut short inside a chunk", chunked, {"10\r\ndata: ", "one"}, true, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](LoopbackConnection& connection) {
      if (!connection.read_request() || !connection.write(c.head)) return;
      for (const auto& piece : c.pieces) {
        // The pause makes the pieces arrive separately; written back to back, they could be
        // delivered in a single read.
        std::this_thread::sleep_for(30ms);
        if (!connection.write(piece)) return;
      }
      if (c.closes) {
        connection.finish();
        connection.wait_closed();
        return;
      }
      // Holds the connection open until the client closes it, so the body's own framing has to
      // tell the reader where it ends.
      while (connection.read_request()) {
      }
    });
    OutboundRequest request{"GET", server.url("/stream"), {}, ""};
    auto sent = await_on(client_->send(std::move(request)));
    ASSERT_TRUE(sent.ok()) << error_chain(sent.error());
    std::string body;
    std::string outcome;
    // Each call to next() gives an error, an empty optional at the end of the body, or more bytes.
    // The collected body becomes the outcome only at a proper end, so bytes received before an
    // error do not count as success.
    for (;;) {
      auto chunk = await_on(sent->body.next());
      if (!chunk) {
        outcome = "error";
        break;
      }
      if (!*chunk) {
        outcome = body;
        break;
      }
      body += **chunk;
    }
    EXPECT_EQ(outcome, c.expected);
  }
}

TEST_F(PooledHttp1Test, AnswerToHeadHasNoBodyAndLeavesTheConnectionReusable) {
  LoopbackServer server(serve_each([](const ReceivedRequest& request) {
    if (request.method == "HEAD") {
      // The length describes the body a GET would get, and no bytes follow it. A client that
      // waited for those 10 bytes would hang, or take them from the next answer on the connection.
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Size: 10\r\n\r\n");
    }
    return http_response(200, "whole body");
  }));

  OutboundRequest head{"HEAD", server.url("/v1"), {}, ""};
  auto sent = await_on(client_->send(std::move(head)));
  ASSERT_TRUE(sent) << error_chain(sent.error());
  EXPECT_EQ(find_header(sent->headers, "x-size"), "10");
  auto body = await_on(sent->body.read_all());
  ASSERT_TRUE(body) << error_chain(body.error());
  EXPECT_EQ(*body, "");

  EXPECT_EQ(fetch(server.url("/v1")), "whole body");
  // Both requests went over one connection, so the HEAD answer was treated as complete after its
  // headers.
  EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(PooledHttp1Test, ConnectionTheUpstreamClosedWhileIdleIsReplacedWithoutAFailure) {
  std::promise<void> closed;
  auto closed_seen = closed.get_future();
  std::atomic<int> first_connection_requests{0};
  std::atomic<int> connections{0};
  LoopbackServer server([&](LoopbackConnection& connection) {
    // The first connection answers once and closes; later ones keep serving. The promise can be
    // set just once, which holds because only this branch sets it.
    if (++connections == 1) {
      if (!connection.read_request()) return;
      ++first_connection_requests;
      connection.write(http_response(200, "first"));
      connection.finish();  // the upstream's idle time-out: it closes the kept connection
      closed.set_value();
      connection.wait_closed();
      return;
    }
    while (auto request = connection.read_request()) {
      connection.write(http_response(200, "reply to " + request->target));
    }
  });

  EXPECT_EQ(fetch(server.url("/first")), "first");
  // The second fetch must not start until the server has closed its side, or the test would not be
  // exercising a connection that went stale while idle.
  ASSERT_EQ(closed_seen.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fetch(server.url("/second")), "reply to /second");
  EXPECT_EQ(fetch(server.url("/third")), "reply to /third");

  // One connection for /first and one for /second, which /third then shares: the replacement is
  // itself kept.
  EXPECT_EQ(server.accepted(), 2u);
  EXPECT_EQ(first_connection_requests.load(), 1);
}

TEST_F(PooledHttp1Test, PostTheUpstreamReceivedOnAKeptConnectionIsNeverSentTwice) {
  // The upstream reads the second request on its kept connection, then closes it unanswered
  // (it crashed or restarted): it may have acted on the request, so the client must not send
  // it again on a new connection.
  std::atomic<int> posts{0};
  std::atomic<int> connections{0};
  LoopbackServer server([&](LoopbackConnection& connection) {
    const int index = ++connections;
    while (auto request = connection.read_request()) {
      // Counted on whichever connection it arrives, so a repeat over a new connection would raise
      // the count to 2.
      if (request->method == "POST") ++posts;
      if (index == 1 && request->method == "POST") {
        connection.finish();
        connection.wait_closed();
        return;
      }
      connection.write(http_response(200, "answered"));
    }
  });

  // This GET puts a connection in the pool; the POST must travel on a kept connection for the case
  // to arise.
  EXPECT_EQ(fetch(server.url("/first")), "answered");
  OutboundRequest post{"POST", server.url("/v1/chat/completions"), {}, R"({"model":"m"})"};
  auto sent = await_on(client_->send(std::move(post)));
  EXPECT_FALSE(sent) << "an unanswered POST is a failure, not a silent second send";
  EXPECT_EQ(posts.load(), 1);
  EXPECT_EQ(server.accepted(), 1u);
  // The pool is usable afterwards, on a new connection.
  EXPECT_EQ(fetch(server.url("/after")), "answered");
}

TEST_F(PooledHttp1Test, ConnectionWhoseBodyWasAbandonedIsNotReused) {
  std::atomic<int> connections{0};
  LoopbackServer server([&](LoopbackConnection& connection) {
    const int index = ++connections;
    while (auto request = connection.read_request()) {
      if (index == 1) {
        // Two events of a stream, then more would follow.
        connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         chunk("data: 1\n\n") + chunk("data: 2\n\n"));
        connection.wait_closed();
        return;
      }
      connection.write(http_response(200, "fresh"));
    }
  });

  {
    OutboundRequest request{"POST", server.url("/stream"), {}, "{}"};
    auto sent = await_on(client_->send(std::move(request)));
    ASSERT_TRUE(sent) << error_chain(sent.error());
    auto first = await_on(sent->body.next());
    ASSERT_TRUE(first && *first);
    // Only the start is compared, because both events may arrive in a single read.
    EXPECT_TRUE((*first)->starts_with("data: 1\n\n")) << **first;
  }  // dropped with its stream unfinished

  // Had the abandoned connection been reused, leftover stream data could have been taken for this
  // answer. The second fetch shows that the new connection is kept, making two in total.
  EXPECT_EQ(fetch(server.url("/next")), "fresh");
  EXPECT_EQ(fetch(server.url("/again")), "fresh");
  EXPECT_EQ(server.accepted(), 2u);
}

TEST_F(PooledHttp1Test, UpstreamWaitsWhileTheReaderDoesNotRead) {
  // 64 MiB is meant to be far more than the socket buffers on both ends hold, so a server that is
  // made to wait cannot get near the end.
  constexpr std::size_t kDeclared = 64 * 1024 * 1024;
  std::atomic<std::size_t> written{0};
  std::promise<void> stopped;
  auto stopped_seen = stopped.get_future();
  LoopbackServer server([&](LoopbackConnection& connection) {
    if (!connection.read_request()) return;
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kDeclared) +
                     "\r\n\r\n");
    // The count goes up after each 16 KiB block has been written, so it stops moving while a write
    // is blocked. The full body would take 4096 blocks.
    const std::string block(16 * 1024, 'x');
    while (written < kDeclared && connection.write(block)) written += block.size();
    stopped.set_value();
  });

  std::size_t written_while_paused = 0;
  // The pause runs on the same context as the client while the body is still alive, so a client
  // that read ahead in the background would have the chance to do so and be caught. Inside a
  // coroutine the ASSERT macros cannot be used, as they contain a plain return; hence EXPECT
  // followed by co_return.
  run_coroutine(context_, [&]() -> awaitable<void> {
    OutboundRequest request{"GET", server.url("/big"), {}, ""};
    auto sent = co_await client_->send(std::move(request));
    EXPECT_TRUE(sent);
    if (!sent) co_return;
    auto first = co_await sent->body.next();
    EXPECT_TRUE(first && *first);
    // Not reading for a while: the socket buffers fill and the upstream's writes block.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 1s);
    co_await pause.async_wait(boost::asio::use_awaitable);
    written_while_paused = written.load();
  }());  // the body is dropped here: the connection closes and the upstream's write fails

  // Below 32 MiB after a second means the server was held back. The wait that follows shows that
  // dropping the body released its blocked write.
  EXPECT_LT(written_while_paused, kDeclared / 2);
  EXPECT_EQ(stopped_seen.wait_for(10s), std::future_status::ready);
}

TEST_F(PooledHttp1Test, RedirectIsFollowedFromTheSameRequest) {
  // The handler runs on the server's side, away from the test's thread, so the list of targets is
  // guarded.
  std::mutex mutex;
  std::vector<std::string> targets;
  LoopbackServer server(serve_each([&](const ReceivedRequest& request) {
    std::lock_guard lock(mutex);
    targets.push_back(request.target);
    // A 307 requires the method and body to be kept, so the final answer echoes both and must read
    // "final POST {}".
    return request.target == "/old"
               ? http_response(307, "moved", "Location: /new\r\n")
               : http_response(200, "final " + request.method + " " + request.body);
  }));

  OutboundRequest request{"POST", server.url("/old"), {{"content-type", "application/json"}}, "{}"};
  auto sent = await_on(client_->send(std::move(request)));
  ASSERT_TRUE(sent) << error_chain(sent.error());
  EXPECT_EQ(sent->status, 200u);
  auto body = await_on(sent->body.read_all());
  ASSERT_TRUE(body) << error_chain(body.error());
  EXPECT_EQ(*body, "final POST {}");

  std::lock_guard lock(mutex);
  // The first answer was only the redirect; the request was then sent again and followed.
  EXPECT_EQ(targets, (std::vector<std::string>{"/old", "/old", "/new"}));
}

TEST_F(PooledHttp1Test, EndlessChunkSizeLineIsABodyErrorNotAGrowingBuffer) {
  LoopbackServer server([](LoopbackConnection& connection) {
    if (!connection.read_request()) return;
    // One complete chunk comes first, so sending succeeds and the failure falls in the body. The
    // next size line opens an extension that never reaches a line end, and the server goes on
    // writing until the connection fails.
    connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("first") +
                     "5;ext=");
    const std::string extension(64 * 1024, 'x');
    while (connection.write(extension)) {
    }
  });

  OutboundRequest request{"GET", server.url("/v1"), {}, ""};
  auto sent = await_on(client_->send(std::move(request)));
  ASSERT_TRUE(sent) << error_chain(sent.error());
  auto body = await_on(sent->body.read_all());

  ASSERT_FALSE(body);
  // The error must be of the body kind and not a timeout: the client has to give up because of the
  // line itself, not because time ran out.
  EXPECT_TRUE(body.error().is_body()) << error_chain(body.error());
  EXPECT_FALSE(body.error().is_timeout());
}

TEST_F(PooledHttp1Test, HostNameIsResolvedAndEachAddressTried) {
  // localhost may resolve to ::1 first, where nothing listens; 127.0.0.1 answers.
  LoopbackServer server(serve_each([](const ReceivedRequest& request) {
    return http_response(200, "host " + request.header("host").value_or("none"));
  }));
  const std::string port = std::to_string(server.port());

  // The Host header must carry the name and port from the URL, not the address that finally
  // answered.
  EXPECT_EQ(fetch("http://localhost:" + port + "/v1"), "host localhost:" + port);
}

TEST_F(PooledHttp1Test, ShutdownOfTheContextClosesIdleConnections) {
  std::promise<bool> closed;
  auto closed_seen = closed.get_future();
  LoopbackServer server([&](LoopbackConnection& connection) {
    if (auto request = connection.read_request()) connection.write(http_response(200, "ok"));
    // Reached after the one answer; it blocks until the client's side closes, so the promise stays
    // unset while the connection is kept.
    closed.set_value(connection.wait_closed());
  });
  {
    // A context of its own, so it can be destroyed while the client lives on; the fixture's
    // context lasts until the test is over.
    boost::asio::io_context context;
    std::optional<std::string> body;
    run_coroutine(context, [&]() -> awaitable<void> {
      OutboundRequest request{"GET", server.url("/v1"), {}, ""};
      auto sent = co_await client_->send(std::move(request));
      if (!sent) co_return;
      auto whole = co_await sent->body.read_all();
      if (whole) body = *whole;
    }());
    // An early exit from the coroutine leaves the optional empty, so this also catches a failed
    // send or read.
    ASSERT_EQ(body, "ok");
    // A wait of zero just polls: the server has not yet seen a close, so the connection is still
    // open after the body was read.
    EXPECT_EQ(closed_seen.wait_for(0s), std::future_status::timeout) << "kept for reuse";
  }  // the context is destroyed with the connection idle in its pool

  ASSERT_EQ(closed_seen.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closed_seen.get());
}

}  // namespace
}  // namespace tollgard::net
