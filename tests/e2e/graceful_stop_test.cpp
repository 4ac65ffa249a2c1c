// SIGQUIT through the real binary: the listener closes, the requests in progress finish, further
// requests on open connections are answered with the connection's end announced, and the
// process exits 0 within the grace period; a second SIGQUIT or a SIGTERM ends it at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/signal_watcher.hpp"
#include "support/gateway.hpp"
#include "support/gateway_process.hpp"
#include "support/h2_client.hpp"
#include "support/http1_client.hpp"
#include "support/model_server.hpp"
#include "support/protocol_client.hpp"

namespace tollgard::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDraining = "Stopping gracefully";

// Every request goes to the remote model server: no intent may stay local.
std::string config_text(const ModelServer& remote, int grace_secs) {
  return "server:\n  bind: \"127.0.0.1:0\"\n  upstream_url: \"" + remote.base_url() +
         "/v1\"\n  upstream_timeout_secs: 60\n  shutdown_grace_secs: " +
         std::to_string(grace_secs) + "\nrouting:\n  fast_local_intents: []\n";
}

ClientRequest stream_request() {
  return {"POST",
          "/v1/chat/completions",
          {{"content-type", "application/json"}},
          chat_body("gpt-4o", "hello", true)};
}

// Reads the rest of an answer, piece by piece.
std::string rest_of(OpenExchange& exchange) {
  std::string body;
  while (auto piece = exchange.next_piece()) body += *piece;
  return body;
}

TEST(GracefulStop, PacedStreamsFinishWhileNewConnectionsAreRefused) {
  ModelServer remote;
  std::vector<std::string> words(12, "word ");
  remote.set_default("/v1/chat/completions",
                     Reply::event_stream(chat_stream_events(words, "gpt-4o")).paced(100ms));
  constexpr int kGrace = 30;
  GatewayProcess gateway(config_text(remote, kGrace));

  // Twenty streams, half over each protocol, each with its first piece relayed.
  std::vector<std::unique_ptr<OpenExchange>> streams;
  std::vector<std::string> bodies;
  for (int i = 0; i < 20; ++i) {
    const Protocol protocol = i % 2 == 0 ? Protocol::http1 : Protocol::http2;
    streams.push_back(std::make_unique<OpenExchange>(protocol, gateway.port(), stream_request()));
    ASSERT_EQ(streams.back()->read_status(), 200u);
    auto first = streams.back()->next_piece();
    ASSERT_TRUE(first);
    bodies.push_back(*first);
  }

  const auto quit_at = Clock::now();
  gateway.signal(SIGQUIT);
  ASSERT_TRUE(gateway.wait_for_out(kDraining)) << gateway.process().out();
  EXPECT_TRUE(connection_refused(gateway.port()));

  for (std::size_t i = 0; i < streams.size(); ++i) {
    bodies[i] += rest_of(*streams[i]);
    EXPECT_EQ(bodies[i], join(chat_stream_events(words, "gpt-4o"))) << "stream " << i;
  }
  const ProcessExit exit = gateway.process().wait(std::chrono::seconds(kGrace));
  EXPECT_FALSE(exit.timed_out);
  EXPECT_EQ(exit.exit_code, 0) << exit.err;
  EXPECT_LT(Clock::now() - quit_at, std::chrono::seconds(kGrace));
  EXPECT_NE(exit.out.find("Every request has finished; stopping"), std::string::npos) << exit.out;
  EXPECT_EQ(remote.aborted_streams(), 0u);
}

TEST(GracefulStop, RequestsOnOpenConnectionsAreAnsweredThenTheConnectionEnds) {
  ModelServer remote;
  remote.set_default("/v1/chat/completions", Reply::stall_after_head());
  GatewayProcess gateway(config_text(remote, 30));

  Http1Connection http1(gateway.port());
  http1.send(http1_request("GET", "/health", {}, {}));
  ASSERT_EQ(http1.read_response().status, 200u);
  H2Client http2(gateway.port());
  ASSERT_EQ(http2.wait(http2.submit("GET", "/health")).status, 200u);
  // A stream that never ends keeps the server draining.
  OpenExchange stalled(Protocol::http1, gateway.port(), stream_request());
  ASSERT_EQ(stalled.read_status(), 200u);

  gateway.signal(SIGQUIT);
  ASSERT_TRUE(gateway.wait_for_out(kDraining));

  http1.send(http1_request("GET", "/health", {}, {}));
  const Http1Response answer = http1.read_response();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(net::find_header(answer.headers, "connection"), "close");
  EXPECT_TRUE(http1.closed_by_server());

  const H2Response& h2_answer = http2.wait(http2.submit("GET", "/health"));
  EXPECT_EQ(h2_answer.status, 200u);
  EXPECT_TRUE(http2.goaway_received());
  while (http2.pump()) {
  }
  EXPECT_TRUE(http2.connection_closed());

  gateway.signal(SIGTERM);
  gateway.process().wait();
}

TEST(GracefulStop, TheGracePeriodBoundsTheWait) {
  ModelServer remote;
  remote.set_default("/v1/chat/completions", Reply::stall_after_head());
  GatewayProcess gateway(config_text(remote, 1));
  OpenExchange stalled(Protocol::http2, gateway.port(), stream_request());
  ASSERT_EQ(stalled.read_status(), 200u);

  const auto quit_at = Clock::now();
  gateway.signal(SIGQUIT);
  const ProcessExit exit = gateway.process().wait(20s);
  EXPECT_EQ(exit.exit_code, 0) << exit.err;
  EXPECT_GE(Clock::now() - quit_at, 1s);
  EXPECT_NE(exit.out.find("The grace period of 1 s is over; stopping with 1 busy connections"),
            std::string::npos)
      << exit.out;
}

TEST(GracefulStop, ASecondQuitOrATerminationEndsTheDrainAtOnce) {
  const struct {
    int second;
    int exit_code;
    int signal;
  } cases[] = {{SIGQUIT, app::kSecondQuitStatus, 0}, {SIGTERM, -1, SIGTERM}};
  for (const auto& c : cases) {
    ModelServer remote;
    remote.set_default("/v1/chat/completions", Reply::stall_after_head());
    GatewayProcess gateway(config_text(remote, 60));
    OpenExchange stalled(Protocol::http1, gateway.port(), stream_request());
    ASSERT_EQ(stalled.read_status(), 200u);

    gateway.signal(SIGQUIT);
    ASSERT_TRUE(gateway.wait_for_out(kDraining));
    const auto second_at = Clock::now();
    gateway.signal(c.second);
    const ProcessExit exit = gateway.process().wait(30s);
    EXPECT_LT(Clock::now() - second_at, 10s);
    EXPECT_EQ(exit.exit_code, c.exit_code) << c.second;
    EXPECT_EQ(exit.signal, c.signal) << c.second;
  }
}

}  // namespace
}  // namespace tollgard::test
