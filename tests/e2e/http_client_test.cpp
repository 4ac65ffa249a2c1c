// The outbound HTTP client against real loopback servers started by each test.
#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "error/error.hpp"
#include "support/http_client_for_tests.hpp"
#include "support/loopback_server.hpp"
#include "support/refusing_port.hpp"
#include "support/run_coroutine.hpp"

namespace tollgard::net {
namespace {

using namespace std::chrono_literals;
using error::error_chain;
using test::http_response;
using test::LoopbackConnection;
using test::LoopbackServer;
using test::ReceivedRequest;
using test::RefusingPort;
using test::run_coroutine;
using test::run_to_result;
using test::serve_each;
using Clock = std::chrono::steady_clock;

// Every variable through which the client could pick up a proxy.
constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

OutboundRequest json_post(std::string url, std::string body = R"({"model":"m"})") {
  return {"POST", std::move(url), {{"content-type", "application/json"}}, std::move(body)};
}

// A listener whose accept queue is full and never drained: the kernel drops further SYNs, so
// a connection attempt neither succeeds nor fails until its time limit.
class FullBacklogListener {
 public:
  FullBacklogListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~FullBacklogListener() {
    ::close(filler_);
    ::close(listener_);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int listener_;
  int filler_;
  std::uint16_t port_ = 0;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVariables) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kProxyVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  Result<OutboundResponse, HttpError> send(HttpClient& client, OutboundRequest request) {
    return run_to_result(context_, client.send(std::move(request)));
  }
  Result<std::string, HttpError> read_all(ResponseBody& body) {
    return run_to_result(context_, body.read_all());
  }
  Result<std::optional<std::string>, HttpError> next(ResponseBody& body) {
    return run_to_result(context_, body.next());
  }

  boost::asio::io_context context_;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(HttpClientTest, RefusedConnectionIsAConnectFailureEndingWithTheSystemText) {
  RefusingPort port;
  auto client = test::make_http_client();
  const std::string url = port.url("/v1/chat/completions");

  auto sent = send(*client, json_post(url));

  ASSERT_FALSE(sent);
  const HttpError& error = sent.error();
  EXPECT_EQ(error.kind, HttpError::Kind::connect);
  EXPECT_TRUE(error.is_connect());
  EXPECT_FALSE(error.is_timeout());
  EXPECT_EQ(error.message, "error sending request for url (" + url + ")");
  ASSERT_GE(error.causes.size(), 2u);
  EXPECT_EQ(error.causes.back(), "Connection refused");
  EXPECT_TRUE(error_chain(error).ends_with(" → Connection refused")) << error_chain(error);
}

TEST_F(HttpClientTest, PasswordInTheUrlIsNotShownInErrors) {
  RefusingPort port;
  auto client = test::make_http_client();
  std::string url = port.url("/v1/chat/completions");
  url.insert(url.find("127.0.0.1"), "user:s3cret@");

  auto sent = send(*client, json_post(url));

  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message.find("http://user:***@127.0.0.1:"), std::string::npos)
      << sent.error().message;
  EXPECT_EQ(error_chain(sent.error()).find("s3cret"), std::string::npos)
      << error_chain(sent.error());
  EXPECT_EQ(sent.error().debug().find("s3cret"), std::string::npos);
}

TEST_F(HttpClientTest, RequestsThatCannotBeSentSafelyAreRefusedBeforeConnecting) {
  LoopbackServer server(serve_each([](const ReceivedRequest&) { return http_response(200, ""); }));
  auto client = test::make_http_client();
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string name;
    OutboundRequest request;
  };
  const Case cases[] = {
      {"empty base leaves a bare path", {"GET", "/api/tags", {}, ""}},
      {"no scheme", {"GET", "127.0.0.1:" + port + "/api/tags", {}, ""}},
      {"scheme other than http", {"GET", "ftp://127.0.0.1:" + port + "/x", {}, ""}},
      {"header value with a line break",
       {"POST", server.url("/v1"), {{"authorization", "Bearer k\r\nx-injected: 1"}}, "{}"}},
      {"header name with a blank", {"POST", server.url("/v1"), {{"bad name", "v"}}, "{}"}},
      {"method with a blank", {"PO ST", server.url("/v1"), {}, "{}"}},
  };
  // The second round finds the valid URLs already parsed: the other checks still apply.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (round == 0 ? "" : ", again"));
      auto sent = send(*client, c.request);
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().kind, HttpError::Kind::builder);
      EXPECT_FALSE(sent.error().is_connect());
      EXPECT_FALSE(sent.error().is_timeout());
      EXPECT_FALSE(sent.error().causes.empty());
    }
  }
  EXPECT_EQ(server.accepted(), 0u);
}

TEST_F(HttpClientTest, TimeLimitsEndTheSendAndSayWhichOneExpired) {
  struct Case {
    std::string name;
    ClientOptions options;
    bool connect;
  };
  ClientOptions one_second_request;
  one_second_request.request_timeout = 1s;
  ClientOptions one_second_connect;
  one_second_connect.connect_timeout = 1s;
  one_second_connect.request_timeout = 30s;

  // Accepts, reads the request, never answers.
  LoopbackServer silent([](LoopbackConnection& connection) {
    if (connection.read_request()) connection.wait_closed();
  });
  FullBacklogListener unreachable;
  const std::pair<Case, std::string> cases[] = {
      {{"upstream accepts and never answers", one_second_request, false}, silent.url("/v1")},
      {{"connection never established", one_second_connect, true}, unreachable.url("/v1")},
  };
  for (const auto& [c, url] : cases) {
    SCOPED_TRACE(c.name);
    auto client = test::make_http_client(c.options);
    const auto started = Clock::now();
    auto sent = send(*client, json_post(url));
    const auto elapsed = Clock::now() - started;

    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().is_timeout()) << error_chain(sent.error());
    EXPECT_EQ(sent.error().is_connect(), c.connect) << error_chain(sent.error());
    EXPECT_EQ(sent.error().kind, c.connect ? HttpError::Kind::connect : HttpError::Kind::timeout);
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 20s);
  }
}

TEST_F(HttpClientTest, TimeOutOnAPooledConnectionIsNotAConnectFailure) {
  std::atomic<int> requests{0};
  LoopbackServer server([&](LoopbackConnection& connection) {
    while (auto request = connection.read_request()) {
      if (++requests == 2) {
        connection.wait_closed();
        return;
      }
      connection.write(http_response(200, "first"));
    }
  });
  ClientOptions options;
  options.request_timeout = 1s;
  auto client = test::make_http_client(options);

  auto first = send(*client, json_post(server.url("/v1")));
  ASSERT_TRUE(first);
  ASSERT_TRUE(read_all(first->body));
  auto second = send(*client, json_post(server.url("/v1")));

  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_timeout());
  EXPECT_FALSE(second.error().is_connect()) << error_chain(second.error());
  EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(HttpClientTest, SequentialRequestsReuseOneConnection) {
  LoopbackServer server(serve_each([](const ReceivedRequest& request) {
    return http_response(200, "reply to " + request.target);
  }));
  auto client = test::make_http_client();

  for (const std::string path : {"/one", "/two"}) {
    auto sent = send(*client, json_post(server.url(path)));
    ASSERT_TRUE(sent) << error_chain(sent.error());
    auto body = read_all(sent->body);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "reply to " + path);
  }
  EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(HttpClientTest, ConnectionsOfABurstStayPooledForTheNextBurst) {
  // The server answers a request only once the whole burst it belongs to has arrived, so each
  // burst needs kBurst connections at once. (A burst that does not arrive whole within the
  // bound is answered anyway, and the count below then shows the fault.)
  constexpr int kBurst = 12;
  std::mutex mutex;
  std::condition_variable arrived_changed;
  int arrived = 0;
  LoopbackServer server([&](LoopbackConnection& connection) {
    while (auto request = connection.read_request()) {
      std::unique_lock lock(mutex);
      const int burst_end = (arrived / kBurst + 1) * kBurst;
      ++arrived;
      arrived_changed.notify_all();
      arrived_changed.wait_for(lock, 10s, [&] { return arrived >= burst_end; });
      lock.unlock();
      connection.write(http_response(200, "ok"));
    }
  });
  auto client = test::make_http_client();

  for (int burst = 0; burst < 2; ++burst) {
    int answered = 0;
    for (int i = 0; i < kBurst; ++i) {
      boost::asio::co_spawn(
          context_,
          [](std::shared_ptr<HttpClient> client, std::string url,
             int& answered) -> awaitable<void> {
            auto sent = co_await client->send(json_post(std::move(url)));
            if (!sent) co_return;
            auto body = co_await sent->body.read_all();
            if (body && *body == "ok") ++answered;
          }(client, server.url("/v1"), answered),
          boost::asio::detached);
    }
    context_.restart();
    context_.run();
    ASSERT_EQ(answered, kBurst) << "burst " << burst;
  }
  // The transfers of the first burst end one by one; the last ones to end must not close the
  // connections the others left idle.
  EXPECT_EQ(server.accepted(), static_cast<std::size_t>(kBurst));
}

TEST_F(HttpClientTest, TimeLimitStillEndsATransferWhenAnEarlierDeadlineIsGone) {
  // Transfer A ends before its deadline; transfer B, sent later, has the later deadline that
  // becomes the next one due. B must still end at its time limit.
  LoopbackServer server([](LoopbackConnection& connection) {
    while (auto request = connection.read_request()) {
      if (request->target != "/quick") {
        connection.wait_closed();
        return;
      }
      std::this_thread::sleep_for(300ms);
      connection.write(http_response(200, "ok"));
    }
  });
  ClientOptions options;
  options.request_timeout = 2s;
  auto client = test::make_http_client(options);

  std::optional<Result<OutboundResponse, HttpError>> quick;
  std::optional<Result<OutboundResponse, HttpError>> silent;
  Clock::duration silent_elapsed{};
  boost::asio::co_spawn(
      context_,
      [&]() -> awaitable<void> {
        quick.emplace(co_await client->send(json_post(server.url("/quick"))));
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      context_,
      [&]() -> awaitable<void> {
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 100ms);
        co_await pause.async_wait(boost::asio::use_awaitable);
        const auto started = Clock::now();
        silent.emplace(co_await client->send(json_post(server.url("/silent"))));
        silent_elapsed = Clock::now() - started;
      },
      boost::asio::detached);
  context_.run_for(20s);

  ASSERT_TRUE(quick.has_value());
  ASSERT_TRUE(*quick) << error_chain(quick->error());
  EXPECT_EQ((*quick)->status, 200u);
  ASSERT_TRUE(silent.has_value()) << "the later transfer never reached its time limit";
  ASSERT_FALSE(*silent);
  EXPECT_TRUE(silent->error().is_timeout()) << error_chain(silent->error());
  EXPECT_GE(silent_elapsed, 1900ms);
}

TEST_F(HttpClientTest, ConnectionIdleBeyondTheLimitIsClosedNotReused) {
  std::promise<void> first_closed;
  auto first_close_seen = first_closed.get_future();
  std::atomic<int> connections{0};
  LoopbackServer server([&](LoopbackConnection& connection) {
    const int index = ++connections;
    while (auto request = connection.read_request()) connection.write(http_response(200, "ok"));
    if (index == 1) first_closed.set_value();
  });
  ClientOptions options;
  options.idle_timeout = 1s;
  auto client = test::make_http_client(options);

  for (int i = 0; i < 2; ++i) {
    auto sent = send(*client, json_post(server.url("/v1")));
    ASSERT_TRUE(sent) << error_chain(sent.error());
    ASSERT_TRUE(read_all(sent->body));
    // Idle for longer than the limit, yet shorter than the limit plus the second that
    // libcurl's whole-second rounding would add.
    if (i == 0) std::this_thread::sleep_for(1500ms);
  }

  EXPECT_EQ(server.accepted(), 2u);
  EXPECT_EQ(first_close_seen.wait_for(10s), std::future_status::ready);
}

TEST_F(HttpClientTest, HeadIsThatOfTheFinalResponse) {
  struct Case {
    std::string name;
    std::function<std::string(const ReceivedRequest&)> respond;
  };
  const std::string final_response =
      http_response(201, "final", "X-RateLimit-Remaining: 7\r\nX-Request-Id: r1\r\n");
  const Case cases[] = {
      {"after an interim 100 Continue",
       [&](const ReceivedRequest&) { return "HTTP/1.1 100 Continue\r\n\r\n" + final_response; }},
      {"after a followed redirect",
       [&](const ReceivedRequest& request) {
         return request.target == "/old"
                    ? http_response(302, "moved", "Location: /new\r\nX-Stale: 1\r\n")
                    : final_response;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(serve_each(c.respond));
    auto client = test::make_http_client();

    auto sent = send(*client, {"GET", server.url("/old"), {}, ""});

    ASSERT_TRUE(sent) << error_chain(sent.error());
    EXPECT_EQ(sent->status, 201u);
    EXPECT_EQ(find_header(sent->headers, "x-ratelimit-remaining"), "7");
    EXPECT_EQ(find_header(sent->headers, "x-request-id"), "r1");
    EXPECT_FALSE(find_header(sent->headers, "x-stale"));
    EXPECT_FALSE(find_header(sent->headers, "location"));
    auto body = read_all(sent->body);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "final");
  }
}

TEST_F(HttpClientTest, RequestReachesTheUpstreamAsGiven) {
  struct Case {
    std::string name;
    OutboundRequest request;
    std::string method;
    std::optional<std::string> content_type;
    std::optional<std::string> content_length;
  };
  std::mutex mutex;
  std::vector<ReceivedRequest> received;
  LoopbackServer server(serve_each([&](const ReceivedRequest& request) {
    std::lock_guard lock(mutex);
    received.push_back(request);
    return http_response(200, "ok");
  }));
  const Case cases[] = {
      {"JSON POST with credentials",
       {"POST",
        server.url("/v1/chat/completions"),
        {{"content-type", "application/json"},
         {"authorization", "Bearer k1"},
         {"user-agent", "tool/1.0"}},
        R"({"model":"m"})"},
       "POST",
       "application/json",
       "13"},
      {"POST with an empty body and no content type",
       {"POST", server.url("/api/show"), {}, ""},
       "POST",
       std::nullopt,
       "0"},
      {"GET without a body",
       {"GET", server.url("/api/tags"), {}, ""},
       "GET",
       std::nullopt,
       std::nullopt},
      {"the same URL with a query",
       {"GET", server.url("/api/tags?name=a%20b"), {}, ""},
       "GET",
       std::nullopt,
       std::nullopt},
      {"the same URL again",
       {"GET", server.url("/api/tags"), {}, ""},
       "GET",
       std::nullopt,
       std::nullopt},
  };
  auto client = test::make_http_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = send(*client, c.request);
    ASSERT_TRUE(sent) << error_chain(sent.error());
    ASSERT_TRUE(read_all(sent->body));

    std::lock_guard lock(mutex);
    ASSERT_FALSE(received.empty());
    const ReceivedRequest& got = received.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.request.url.substr(c.request.url.find('/', 7)));
    EXPECT_EQ(got.body, c.request.body);
    EXPECT_EQ(got.header("content-type"), c.content_type);
    EXPECT_EQ(got.header("content-length"), c.content_length);
    EXPECT_FALSE(got.header("expect"));
    for (const auto& header : c.request.headers) {
      EXPECT_EQ(got.header(header.name), header.value) << header.name;
    }
    if (!find_header(c.request.headers, "user-agent")) {
      EXPECT_FALSE(got.header("user-agent"));
    }
  }
}

TEST_F(HttpClientTest, LargeBodiesTravelWholeBothWays) {
  LoopbackServer server(
      serve_each([](const ReceivedRequest& request) { return http_response(200, request.body); }));
  std::string payload(2 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 23);
  auto client = test::make_http_client();

  auto sent = send(*client, json_post(server.url("/echo"), payload));
  ASSERT_TRUE(sent) << error_chain(sent.error());
  auto body = read_all(sent->body);

  ASSERT_TRUE(body) << error_chain(body.error());
  EXPECT_EQ(body->size(), payload.size());
  EXPECT_TRUE(*body == payload);
}

TEST_F(HttpClientTest, StreamedChunksArriveAsTheUpstreamSendsThem) {
  const std::string first = "data: {\"n\":1}\n\n";
  const std::string second = "data: [DONE]\n\n";
  std::promise<void> first_received;
  auto first_seen = first_received.get_future();
  LoopbackServer server([&](LoopbackConnection& connection) {
    if (!connection.read_request()) return;
    auto frame = [](const std::string& data) {
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      return size + data + "\r\n";
    };
    connection.write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
        "Transfer-Encoding: chunked\r\n\r\n" +
        frame(first));
    // The second event goes out only once the client has the first: a client that handed out
    // chunks only at the end would see both together (after this bound).
    first_seen.wait_for(10s);
    connection.write(frame(second) + "0\r\n\r\n");
    connection.wait_closed();
  });
  auto client = test::make_http_client();

  auto sent = send(*client, json_post(server.url("/v1/chat/completions")));
  ASSERT_TRUE(sent) << error_chain(sent.error());
  EXPECT_EQ(find_header(sent->headers, "content-type"), "text/event-stream");
  std::string received;
  while (received.size() < first.size()) {
    auto chunk = next(sent->body);
    ASSERT_TRUE(chunk && *chunk);
    received += **chunk;
  }
  EXPECT_EQ(received, first);
  first_received.set_value();
  auto rest = read_all(sent->body);
  ASSERT_TRUE(rest) << error_chain(rest.error());
  EXPECT_EQ(*rest, second);
  auto end = next(sent->body);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(HttpClientTest, SlowReaderKeepsTheBufferedBodySmall) {
  constexpr std::size_t kBodySize = 4 * 1024 * 1024;
  LoopbackServer server([](LoopbackConnection& connection) {
    if (!connection.read_request()) return;
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodySize) +
                     "\r\n\r\n");
    const std::string block(64 * 1024, 'x');
    for (std::size_t sent = 0; sent < kBodySize; sent += block.size()) {
      if (!connection.write(block)) return;
    }
    connection.wait_closed();
  });
  auto client = test::make_http_client();

  std::size_t total = 0;
  std::size_t largest = 0;
  run_coroutine(context_, [&]() -> awaitable<void> {
    auto sent = co_await client->send(json_post(server.url("/big")));
    EXPECT_TRUE(sent);
    if (!sent) co_return;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    for (;;) {
      auto chunk = co_await sent->body.next();
      EXPECT_TRUE(chunk);
      if (!chunk || !*chunk) break;
      total += (*chunk)->size();
      largest = std::max(largest, (*chunk)->size());
      // A reader slower than the loopback upstream: without back-pressure, everything the
      // socket delivered meanwhile would pile up into the next chunk.
      pause.expires_after(1ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
  }());

  EXPECT_EQ(total, kBodySize);
  EXPECT_LE(largest, 32u * 1024u);
}

TEST_F(HttpClientTest, PausedTransferStillEndsAtTheRequestTimeLimit) {
  std::promise<void> cut;
  auto cut_seen = cut.get_future();
  LoopbackServer server([&](LoopbackConnection& connection) {
    if (!connection.read_request()) return;
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n");
    const std::string block(64 * 1024, 'x');
    while (connection.write(block)) {
    }
    cut.set_value();  // the client closed the connection under the blocked write
  });
  ClientOptions options;
  options.request_timeout = 1s;
  auto client = test::make_http_client(options);

  std::optional<HttpError> failure;
  run_coroutine(context_, [&]() -> awaitable<void> {
    auto sent = co_await client->send(json_post(server.url("/v1")));
    EXPECT_TRUE(sent);
    if (!sent) co_return;
    auto first = co_await sent->body.next();
    EXPECT_TRUE(first && *first);
    // The reader stops reading for longer than the time limit; the transfer is paused.
    boost::asio::steady_timer idle(co_await boost::asio::this_coro::executor, 2500ms);
    co_await idle.async_wait(boost::asio::use_awaitable);
    EXPECT_EQ(cut_seen.wait_for(5s), std::future_status::ready)
        << "the paused transfer outlived its time limit";
    for (;;) {
      auto chunk = co_await sent->body.next();
      if (!chunk) {
        failure = chunk.error();
        break;
      }
      if (!*chunk) break;
    }
  }());

  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->is_body());
  EXPECT_TRUE(failure->is_timeout()) << error_chain(*failure);
}

TEST_F(HttpClientTest, BodyThatStopsIsReportedAsABodyError) {
  struct Case {
    std::string name;
    std::string response_start;
    bool server_closes;  // otherwise it stalls until the client's time limit
  };
  const Case cases[] = {
      {"content length not reached, connection closed",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true},
      {"chunked body without its last chunk, connection closed",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n", true},
      {"body stalls past the request time limit",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](LoopbackConnection& connection) {
      if (!connection.read_request()) return;
      connection.write(c.response_start);
      if (c.server_closes) connection.finish();
      connection.wait_closed();
    });
    ClientOptions options;
    options.request_timeout = 1s;
    auto client = test::make_http_client(options);

    auto sent = send(*client, json_post(server.url("/v1/chat/completions")));
    ASSERT_TRUE(sent) << error_chain(sent.error());
    EXPECT_EQ(sent->status, 200u);
    std::string received;
    std::optional<HttpError> failure;
    while (!failure) {
      auto chunk = next(sent->body);
      if (!chunk) {
        failure = chunk.error();
      } else if (!*chunk) {
        break;
      } else {
        received += **chunk;
      }
    }
    EXPECT_EQ(received, "0123456789");
    ASSERT_TRUE(failure) << "the body ended as if complete";
    EXPECT_TRUE(failure->is_body()) << error_chain(*failure);
    EXPECT_EQ(failure->is_timeout(), !c.server_closes) << error_chain(*failure);
    EXPECT_FALSE(failure->is_connect());
    EXPECT_EQ(failure->message,
              "error reading response body for url (" + server.url("/v1/chat/completions") + ")");
    EXPECT_FALSE(failure->causes.empty());
    // The outcome stays: a further read repeats the error.
    auto again = next(sent->body);
    EXPECT_FALSE(again);
  }
}

TEST_F(HttpClientTest, AbandonedBodyClosesItsConnectionAndTheClientGoesOn) {
  std::promise<bool> closed;
  auto closed_seen = closed.get_future();
  std::atomic<int> connections{0};
  LoopbackServer server([&](LoopbackConnection& connection) {
    if (++connections == 1) {
      if (!connection.read_request()) return;
      connection.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" +
                       std::string(100, 'x'));
      closed.set_value(connection.wait_closed());
      return;
    }
    while (auto request = connection.read_request()) {
      connection.write(http_response(200, "second"));
    }
  });
  auto client = test::make_http_client();

  {
    auto sent = send(*client, json_post(server.url("/stream")));
    ASSERT_TRUE(sent) << error_chain(sent.error());
    auto chunk = next(sent->body);
    ASSERT_TRUE(chunk && *chunk);
  }  // the response, with its unfinished body, is dropped here

  ASSERT_EQ(closed_seen.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closed_seen.get());
  auto again = send(*client, json_post(server.url("/again")));
  ASSERT_TRUE(again) << error_chain(again.error());
  auto body = read_all(again->body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "second");
  EXPECT_EQ(server.accepted(), 2u);
}

awaitable<void> send_forever(std::shared_ptr<HttpClient> client, std::string url) {
  auto sent = co_await client->send(json_post(std::move(url)));
  ADD_FAILURE() << "a coroutine of a destroyed io_context was resumed";
}

TEST_F(HttpClientTest, DestroyingTheContextMidTransferReleasesTheTransfer) {
  std::promise<void> received;
  auto request_seen = received.get_future();
  std::promise<bool> closed;
  auto closed_seen = closed.get_future();
  LoopbackServer server([&](LoopbackConnection& connection) {
    if (!connection.read_request()) return;
    received.set_value();
    closed.set_value(connection.wait_closed());
  });
  auto client = test::make_http_client();
  {
    boost::asio::io_context context;
    boost::asio::co_spawn(context, send_forever(client, server.url("/v1")), boost::asio::detached);
    const auto deadline = Clock::now() + 10s;
    while (request_seen.wait_for(0s) != std::future_status::ready && Clock::now() < deadline) {
      context.run_for(10ms);
    }
    ASSERT_EQ(request_seen.wait_for(0s), std::future_status::ready);
  }  // destroyed with the coroutine suspended in send()

  ASSERT_EQ(closed_seen.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closed_seen.get());
}

TEST_F(HttpClientTest, SendsFromSeveralIoContextsAtOnce) {
  LoopbackServer server(serve_each([](const ReceivedRequest& request) {
    return http_response(200, "reply to " + request.target);
  }));
  auto client = test::make_http_client();
  constexpr int kThreads = 2;
  constexpr int kCoroutines = 4;
  constexpr int kRequests = 5;

  std::atomic<int> answered{0};
  auto worker = [&](int thread) {
    boost::asio::io_context context;
    for (int coroutine = 0; coroutine < kCoroutines; ++coroutine) {
      // Half of the coroutines run on a strand, as a server's connection might.
      const auto executor = coroutine % 2 == 0
                                ? boost::asio::any_io_executor(context.get_executor())
                                : boost::asio::any_io_executor(boost::asio::make_strand(context));
      boost::asio::co_spawn(
          executor,
          [](std::shared_ptr<HttpClient> client, std::string base,
             std::atomic<int>& answered) -> awaitable<void> {
            for (int i = 0; i < kRequests; ++i) {
              const std::string path = base + "/" + std::to_string(i);
              OutboundRequest request{"GET", path, {}, ""};
              auto sent = co_await client->send(std::move(request));
              if (!sent) co_return;
              auto body = co_await sent->body.read_all();
              if (body && *body == "reply to " + path.substr(path.find('/', 7))) ++answered;
            }
          }(client, server.url("/t" + std::to_string(thread) + "c" + std::to_string(coroutine)),
                                         answered),
          boost::asio::detached);
    }
    context.run();
  };
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) threads.emplace_back(worker, thread);
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(answered.load(), kThreads * kCoroutines * kRequests);
}

struct ProxyCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> variables;  // "<proxy>" stands for its URL
  bool proxied;
};

void PrintTo(const ProxyCase& c, std::ostream* out) { *out << c.name; }

class HttpClientProxyTest : public HttpClientTest,
                            public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(HttpClientProxyTest, ProxyVariablesAreHonoured) {
  const ProxyCase& c = GetParam();
  LoopbackServer proxy(serve_each([](const ReceivedRequest& request) {
    return http_response(200, "proxy: " + request.method + " " + request.target);
  }));
  LoopbackServer upstream(serve_each([](const ReceivedRequest& request) {
    return http_response(200, "direct: " + request.target);
  }));
  for (const auto& [name, value] : c.variables) {
    ::setenv(name.c_str(), value == "<proxy>" ? proxy.url("").c_str() : value.c_str(), 1);
  }
  auto client = test::make_http_client();  // reads the environment
  const std::string url = upstream.url("/v1/models");

  auto sent = send(*client, {"GET", url, {}, ""});
  ASSERT_TRUE(sent) << error_chain(sent.error());
  auto body = read_all(sent->body);

  ASSERT_TRUE(body);
  EXPECT_EQ(*body, c.proxied ? "proxy: GET " + url : std::string("direct: /v1/models"));
}

INSTANTIATE_TEST_SUITE_P(
    Variables, HttpClientProxyTest,
    ::testing::Values(ProxyCase{"lower_http_proxy", {{"http_proxy", "<proxy>"}}, true},
                      ProxyCase{"upper_HTTP_PROXY", {{"HTTP_PROXY", "<proxy>"}}, true},
                      ProxyCase{"all_proxy", {{"all_proxy", "<proxy>"}}, true},
                      ProxyCase{"ALL_PROXY", {{"ALL_PROXY", "<proxy>"}}, true},
                      ProxyCase{"https_proxy_is_not_for_http", {{"https_proxy", "<proxy>"}}, false},
                      ProxyCase{"NO_PROXY_with_http_proxy",
                                {{"http_proxy", "<proxy>"}, {"NO_PROXY", "127.0.0.1"}},
                                false},
                      ProxyCase{"no_proxy_with_HTTP_PROXY",
                                {{"HTTP_PROXY", "<proxy>"}, {"no_proxy", "127.0.0.1"}},
                                false},
                      ProxyCase{"NO_PROXY_with_HTTP_PROXY",
                                {{"HTTP_PROXY", "<proxy>"}, {"NO_PROXY", "127.0.0.1"}},
                                false}),
    [](const ::testing::TestParamInfo<ProxyCase>& info) { return info.param.name; });

// An https:// request that a proxy applies to is tunnelled through it (CONNECT), never sent on
// the client's own pooled connections; a proxy for http:// only, or one that no_proxy excludes,
// leaves it direct.
TEST_F(HttpClientTest, HttpsRequestsTakeTheProxyTheirSchemeNames) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> variables;  // "<proxy>": its URL
    bool tunnelled;
  };
  const Case cases[] = {
      {{{"https_proxy", "<proxy>"}}, true},
      {{{"HTTPS_PROXY", "<proxy>"}}, true},
      {{{"all_proxy", "<proxy>"}}, true},
      {{{"http_proxy", "<proxy>"}}, false},
      {{{"HTTPS_PROXY", "<proxy>"}, {"NO_PROXY", "127.0.0.1"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variables.front().first + (c.variables.size() > 1 ? " with NO_PROXY" : ""));
    std::mutex mutex;
    std::vector<std::string> proxied;
    LoopbackServer proxy(serve_each([&](const ReceivedRequest& request) {
      std::lock_guard lock(mutex);
      proxied.push_back(request.method + " " + request.target);
      return http_response(403, "no tunnels here");
    }));
    // Closes each connection at once: a direct request fails its TLS handshake here, a
    // tunnelled one is refused by the proxy first.
    LoopbackServer upstream([](LoopbackConnection& connection) { connection.finish(); });
    for (const char* name : kProxyVariables) ::unsetenv(name);
    for (const auto& [name, value] : c.variables) {
      ::setenv(name.c_str(), value == "<proxy>" ? proxy.url("").c_str() : value.c_str(), 1);
    }
    auto client = test::make_http_client();
    const std::string authority = "127.0.0.1:" + std::to_string(upstream.port());

    auto sent = send(*client, json_post("https://" + authority + "/v1/chat/completions"));

    ASSERT_FALSE(sent);
    std::lock_guard lock(mutex);
    EXPECT_EQ(proxied, c.tunnelled ? std::vector<std::string>{"CONNECT " + authority}
                                   : std::vector<std::string>{});
    EXPECT_EQ(upstream.accepted(), c.tunnelled ? 0u : 1u);
  }
}

}  // namespace
}  // namespace tollgard::net
