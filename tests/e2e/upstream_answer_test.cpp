// The outbound client against upstream answers it must not take as they come: bodies read
// whole that never end or are too large, statuses that may not end a request, and callers
// that cancel while they wait. Each case runs on both transports: the pooled HTTP/1.1 one and
// libcurl (which takes a plain http:// request that sets its own Connection field).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <variant>

#include "error/error.hpp"
#include "net/http_client.hpp"
#include "support/endless_upstream.hpp"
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
using Clock = std::chrono::steady_clock;

// 1 MiB, which is 1048576 bytes. The expected error text below spells that figure out, so a new
// value here needs the literal changed with it.
constexpr std::uint64_t kLimit = 1024 * 1024;
// What the loopback sockets may hold beyond what the client read: both kernel buffers, which
// grow to a few MiB each under autotuning.
constexpr std::uint64_t kSocketBuffers = 16 * 1024 * 1024;

enum class Transport { pooled, curl };

const char* to_string(Transport transport) {
  return transport == Transport::pooled ? "pooled HTTP/1.1" : "libcurl";
}

// Method, content type and body are the same for both transports, so the extra Connection field is
// all that decides which one carries the request.
OutboundRequest request_via(Transport transport, std::string url) {
  OutboundRequest request{"POST", std::move(url), {{"content-type", "application/json"}}, "{}"};
  // A request that sets a connection-management field goes as libcurl sends it.
  if (transport == Transport::curl) request.headers.push_back({"Connection", "keep-alive"});
  return request;
}

// The three ways a body's end can be told: by a last chunk, by a declared length, or by the close
// of the connection. The bound has to hold for each of them.
const test::Endless kEndless[] = {test::Endless::chunked, test::Endless::huge_content_length,
                                  test::Endless::close_delimited};

// The head is fine, so the send succeeds with 200 and the failure shows only once the body is read
// whole.
TEST(UpstreamAnswer, BodyReadWholeIsCutAtTheBoundAndItsConnectionClosed) {
  for (const Transport transport : {Transport::pooled, Transport::curl}) {
    for (const test::Endless shape : kEndless) {
      SCOPED_TRACE(std::string(to_string(transport)) + ", " + test::to_string(shape));
      test::EndlessUpstream upstream(shape);
      const std::string url = upstream.url("/v1/chat/completions");
      ClientOptions options;
      options.request_timeout = 60s;  // far beyond the test: the bound ends it, not the time
      options.max_body_bytes = kLimit;
      auto client = test::make_http_client(options);
      boost::asio::io_context context;

      auto sent = test::run_to_result(context, client->send(request_via(transport, url)));
      ASSERT_TRUE(sent) << error_chain(sent.error());
      EXPECT_EQ(sent->status, 200u);
      auto body = test::run_to_result(context, sent->body.read_all());
      ASSERT_FALSE(body) << "read " << body->size() << " bytes";
      // A body error that is not a timeout shows that the size ended the read, not the 60 s limit.
      EXPECT_TRUE(body.error().is_body());
      EXPECT_FALSE(body.error().is_timeout());
      EXPECT_EQ(body.error().message,
                "upstream answer larger than 1048576 bytes for url (" + url + ")");
      // The outcome stays.
      EXPECT_FALSE(test::run_to_result(context, sent->body.read_all()));

      // An empty result means that the connection was still open after 10 s; otherwise it is the
      // count of bytes the upstream got rid of.
      const auto written = upstream.written(10s);
      ASSERT_TRUE(written) << "the upstream connection is still open";
      // At most 1048576 + 16777216 = 17825792 bytes: a client that went on reading an endless body
      // would pass this.
      EXPECT_LE(*written, kLimit + kSocketBuffers);
    }
  }
}

// The bound is inclusive: 1048576 bytes pass and only more is refused. It applies to read_all()
// and not to next(), which hands the body out piece by piece.
TEST(UpstreamAnswer, BodyOfExactlyTheBoundIsReadWholeAndStreamsAreNotBounded) {
  // Declared before the server, whose handler holds it by reference, so it outlives the server.
  const std::string at_bound(kLimit, 'b');
  LoopbackServer server(test::serve_each([&](const test::ReceivedRequest& request) {
    if (request.target == "/declared") return http_response(200, at_bound);
    // Chunked, twice the bound.
    std::string answer = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
    // Two chunks of 1048576 bytes each; the zero-sized chunk added at the return ends the body
    // properly.
    for (int i = 0; i < 2; ++i) answer += test::chunk_of(at_bound);
    return answer + "0\r\n\r\n";
  }));
  for (const Transport transport : {Transport::pooled, Transport::curl}) {
    SCOPED_TRACE(to_string(transport));
    ClientOptions options;
    options.max_body_bytes = kLimit;
    auto client = test::make_http_client(options);
    boost::asio::io_context context;

    auto whole =
        test::run_to_result(context, client->send(request_via(transport, server.url("/declared"))));
    ASSERT_TRUE(whole) << error_chain(whole.error());
    auto body = test::run_to_result(context, whole->body.read_all());
    ASSERT_TRUE(body) << error_chain(body.error());
    EXPECT_EQ(body->size(), kLimit);

    auto streamed =
        test::run_to_result(context, client->send(request_via(transport, server.url("/chunks"))));
    ASSERT_TRUE(streamed) << error_chain(streamed.error());
    std::uint64_t received = 0;
    // Each turn has three outcomes: an error fails the test, an empty value marks the end of the
    // body, and anything else is a piece to count.
    for (;;) {
      auto next = test::run_to_result(context, streamed->body.next());
      ASSERT_TRUE(next) << error_chain(next.error());
      if (!*next) break;
      received += (*next)->size();
    }
    // 2097152 bytes, the payload alone: the chunk size lines are not part of what next() returns.
    EXPECT_EQ(received, 2 * kLimit);
  }
}

// An upstream that answers each request with one head and counts its connections; after the
// first connection it serves the request normally.
TEST(UpstreamAnswer, StatusThatCannotEndARequestFailsTheSendAndItsConnectionIsNotReused) {
  struct Case {
    const char* name;
    std::string answer;
    // What the error tells; libcurl refuses a status below 100 itself.
    std::string pooled_text;
    std::string curl_text;
  };
  // The 099 and 999 answers are complete, with a two-byte body that matches its declared length,
  // so the status alone is the reason to drop the connection. Nothing follows the 102, so a client
  // that skipped it as interim would wait until its time limit.
  const Case cases[] = {
      {"101 to a request that asked no upgrade",
       "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: websocket\r\n\r\n{}",
       "unusable status 101", "unusable status 101"},
      {"102 with no final answer behind it", "HTTP/1.1 102 Processing\r\n\r\n",
       "unusable status 102", "unusable status 102"},
      {"099", "HTTP/1.1 099 Odd\r\ncontent-length: 2\r\n\r\n{}", "unusable status 099",
       "Unsupported response code"},
      {"999", "HTTP/1.1 999 Odd\r\ncontent-length: 2\r\n\r\n{}", "unusable status 999",
       "unusable status 999"},
  };
  for (const Transport transport : {Transport::pooled, Transport::curl}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(to_string(transport)) + ", " + c.name);
      std::atomic<int> connections{0};
      // Fulfilled by the first connection only, since a second set_value() would throw. It is
      // declared before the server because the handler refers to it.
      std::promise<bool> closed;
      auto closed_seen = closed.get_future();
      LoopbackServer server([&](LoopbackConnection& connection) {
        // Incrementing and comparing in one atomic step gives the bad answer to exactly one
        // connection.
        if (++connections == 1) {
          if (!connection.read_request()) return;
          connection.write(c.answer);
          // The handler stays here without closing its own side, so the close it reports has to
          // come from the client.
          closed.set_value(connection.wait_closed());
          return;
        }
        while (connection.read_request()) connection.write(http_response(200, "fine"));
      });
      ClientOptions options;
      options.request_timeout = 60s;
      auto client = test::make_http_client(options);
      boost::asio::io_context context;

      auto sent =
          test::run_to_result(context, client->send(request_via(transport, server.url("/a"))));
      ASSERT_FALSE(sent) << "relayed as status " << sent->status;
      // With a 60 s limit, a timeout here would mean that the client took the status as interim
      // and kept waiting for another head.
      EXPECT_FALSE(sent.error().is_timeout()) << error_chain(sent.error());
      const std::string& expected = transport == Transport::pooled ? c.pooled_text : c.curl_text;
      EXPECT_NE(error_chain(sent.error()).find(expected), std::string::npos)
          << error_chain(sent.error());
      // Waiting with a limit first keeps get() from blocking forever if the promise is never
      // fulfilled.
      ASSERT_EQ(closed_seen.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(closed_seen.get());

      // Sent through the same client, so a connection wrongly kept after the bad status could be
      // picked up again here.
      auto again =
          test::run_to_result(context, client->send(request_via(transport, server.url("/b"))));
      ASSERT_TRUE(again) << error_chain(again.error());
      EXPECT_EQ(again->status, 200u);
      // A count of 1 would mean the bad connection was reused, and 3 or more that a request was
      // sent again.
      EXPECT_EQ(connections.load(), 2) << "the second request took a new connection";
    }
  }
}

// What a cancelled coroutine ended with: the client's error, or the exception asio threw.
using Outcome = std::variant<std::monostate, HttpError, std::string>;

TEST(UpstreamAnswer, TerminalCancellationEndsTheWaitAndClosesTheConnection) {
  enum class Phase { head, body };
  for (const Transport transport : {Transport::pooled, Transport::curl}) {
    for (const Phase phase : {Phase::head, Phase::body}) {
      SCOPED_TRACE(std::string(to_string(transport)) +
                   (phase == Phase::head ? ", waiting for the head" : ", reading the body whole"));
      // Set after the request is read and, in the body phase, after the partial answer is written,
      // so it marks the server's side of the wait.
      std::promise<void> received;
      auto request_seen = received.get_future();
      std::promise<bool> closed;
      auto closed_seen = closed.get_future();
      LoopbackServer server([&](LoopbackConnection& connection) {
        if (!connection.read_request()) return;
        // The body never ends: one chunk, then nothing.
        if (phase == Phase::body) {
          connection.write("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" +
                           test::chunk_of("{\"partial\":"));
        }
        received.set_value();
        closed.set_value(connection.wait_closed());
      });
      ClientOptions options;
      options.request_timeout = 120s;
      auto client = test::make_http_client(options);
      boost::asio::io_context context;
      boost::asio::cancellation_signal cancel;
      // Plain flags are enough: the coroutine and its completion handler run only inside
      // run_for(), on the test's own thread.
      bool done = false;
      bool head_in = false;
      Outcome outcome;

      // The coroutine reaches its captures through this lambda object, so the object is kept in a
      // named variable that lives past the co_spawn call.
      auto call = [&]() -> awaitable<void> {
        auto sent = co_await client->send(request_via(transport, server.url("/v1")));
        if (!sent) {
          outcome = sent.error();
          co_return;
        }
        head_in = true;
        auto body = co_await sent->body.read_all();
        if (!body) outcome = body.error();
      };
      // The slot bound to the completion handler is the one co_spawn listens to, so emitting the
      // signal reaches whatever operation the coroutine is waiting on.
      boost::asio::co_spawn(
          context, call(),
          boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr thrown) {
            done = true;
            if (!thrown) return;
            try {
              std::rethrow_exception(thrown);
            } catch (const boost::system::system_error& e) {
              outcome = std::string(e.what());
            }
          }));
      // One deadline for both loops: reaching the wait and finishing after the cancellation share
      // these 10 s.
      const auto deadline = Clock::now() + 10s;
      // Until the call waits where the phase says: for the head, or in the body's read.
      auto waiting = [&] {
        // A wait of 0 s only polls. Blocking on the future would stop the context, and with it the
        // client that has to send the request. The body phase also needs head_in, because the
        // server may have written the head before the client has read it.
        return request_seen.wait_for(0s) == std::future_status::ready &&
               (phase == Phase::head || head_in);
      };
      while (!waiting() && !done && Clock::now() < deadline) context.run_for(10ms);
      ASSERT_TRUE(waiting());
      // In the head phase the server has sent nothing, so a head seen here would mean the case
      // tests the wrong wait.
      EXPECT_EQ(head_in, phase == Phase::body);
      ASSERT_FALSE(done);

      // Emitted between two runs of the context, so nothing else touches the coroutine meanwhile.
      // The call completes only as the next loop runs the context.
      cancel.emit(boost::asio::cancellation_type::terminal);
      while (!done && Clock::now() < deadline) context.run_for(10ms);
      ASSERT_TRUE(done) << "the cancelled call did not complete";
      // Either ending is accepted, the client's own error or asio's exception. Only the client's
      // error also tells the phase: a body error while reading, another kind before the head.
      if (const auto* failure = std::get_if<HttpError>(&outcome)) {
        EXPECT_EQ(failure->is_body(), phase == Phase::body) << error_chain(*failure);
        EXPECT_FALSE(failure->is_timeout()) << error_chain(*failure);
        EXPECT_NE(error_chain(*failure).find("Cancelled by the caller"), std::string::npos)
            << error_chain(*failure);
      } else if (const auto* thrown = std::get_if<std::string>(&outcome)) {
        EXPECT_NE(thrown->find("Operation canceled"), std::string::npos) << *thrown;
      } else {
        // The outcome is still empty, so neither an error nor an exception was recorded.
        ADD_FAILURE() << "the cancelled call succeeded";
      }
      // The client and the context are still alive here, so the close is due to the cancellation
      // and not to their destruction.
      ASSERT_EQ(closed_seen.wait_for(10s), std::future_status::ready)
          << "the upstream connection is still open";
      EXPECT_TRUE(closed_seen.get());
    }
  }
}

}  // namespace
}  // namespace tollgard::net
