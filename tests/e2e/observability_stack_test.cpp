// The gateway among the real programs an operator runs beside it, each started by the test on a
// free loopback port with its state in a temporary folder and stopped at the end: two gateways
// behind HAProxy scraped by Prometheus, whose HTTP API sums them; and the dashboard in the
// Debian Chromium, driven by playwright-core (installed by scripts/install-interop.sh). A
// missing program fails the test.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "support/gateway.hpp"
#include "support/model_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tollgard::test {
namespace {

// Runs gateways against scripted model servers and reads the results back through other programs:
// Prometheus queries in one test, a browser script's JSON report in the other. free_port picks
// ports for programs that need theirs in advance, eventually polls get until they answer, query
// turns a PromQL expression into one number, and stop ends a process. The order matters:
// configuration is written before a program starts, programs must be ready before traffic is sent,
// and the counters are compared once a scrape has seen the whole traffic.
constexpr std::string_view kChatPath = "/v1/chat/completions";

// A loopback port nothing listens on now, for a program that binds it itself.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to choose a free one; getsockname then reads back which one it
  // took.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  // The socket is closed by now, so nothing reserves the port; the program meant for it should be
  // started soon. The kernel reports the number in network byte order.
  return ntohs(address.sin_port);
}

// GET on 127.0.0.1:port; status 0 when nothing answers.
Http1Response get(std::uint16_t port, const std::string& target) {
  try {
    return http1_exchange(port, http1_request("GET", target, {}, {}));
  } catch (const std::exception&) {
    return {};
  }
}

// Polls until `ready` holds, at most `limit`.
bool eventually(const std::function<bool()>& ready, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

std::string percent_encoded(std::string_view text) {
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values and a byte above 127 must
  // format as two hex digits. "sum(a)" becomes "sum%28a%29", and a plus sign becomes %2B, as a
  // bare one in a query string would be read as a space.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The one value of an instant PromQL query, or nothing when the result is empty.
std::optional<double> query(std::uint16_t prometheus, std::string_view promql) {
  const auto answer = get(prometheus, "/api/v1/query?query=" + percent_encoded(promql));
  if (answer.status != 200) return std::nullopt;
  simdjson::dom::parser parser;
  const auto doc = parser.parse(answer.body).value();
  const auto result = doc["data"]["result"].get_array().value();
  // Several series also give nothing, so an expression has to aggregate down to a single one.
  if (result.size() != 1) return std::nullopt;
  // Prometheus gives a sample as a pair of timestamp and value, with the value as a string, hence
  // the index 1 and the conversion.
  return std::stod(std::string(result.at(0)["value"].at(1).get_string().value()));
}

// Asks for a regular shutdown and checks that it happens within 30 s. A failure is recorded
// without leaving the test, so the next program is still stopped.
void stop(Process& process) {
  process.signal(SIGTERM);
  const auto exit = process.wait(std::chrono::seconds(30));
  EXPECT_FALSE(exit.timed_out);
}

TEST(ObservabilityStack, PrometheusSumsTwoGatewaysBehindHaproxy) {
  ModelServers s;
  // The local and remote replies carry different token counts, so the sums below show how many
  // requests went each way.
  s.local.set_default(std::string(kChatPath),
                      Reply::chat_completion("ok", config::default_model(), Usage{7, 3}));
  s.remote.set_default(std::string(kChatPath),
                       Reply::chat_completion("ok", "gpt-4o", Usage{11, 5}));
  Gateway first(s.config());
  Gateway second(s.config());
  // Declared before the processes and so destroyed after them, which keeps their configuration and
  // data in place while they run.
  TempDir dir;

  const std::uint16_t balancer = free_port();
  const auto haproxy_config = dir.write(
      "haproxy.cfg", fmt::format("global\n  maxconn 256\n"
                                 "defaults\n  mode http\n  timeout connect 5s\n"
                                 "  timeout client 30s\n  timeout server 30s\n"
                                 "frontend chat\n  bind 127.0.0.1:{}\n  default_backend gateways\n"
                                 "backend gateways\n  balance roundrobin\n"
                                 "  server first 127.0.0.1:{}\n  server second 127.0.0.1:{}\n",
                                 balancer, first.port(), second.port()));
  auto haproxy =
      Process::start({"/usr/sbin/haproxy", {"-db", "-f", haproxy_config.string()}, {}, {}});

  const std::uint16_t prometheus_port = free_port();
  const auto prometheus_config = dir.write(
      "prometheus.yml", fmt::format("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                    "scrape_configs:\n  - job_name: tollgard\n    static_configs:\n"
                                    "      - targets: ['127.0.0.1:{}', '127.0.0.1:{}']\n",
                                    first.port(), second.port()));
  auto prometheus =
      Process::start({"/usr/bin/prometheus",
                      {"--config.file=" + prometheus_config.string(),
                       "--storage.tsdb.path=" + (dir / "data").string(),
                       "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)},
                      {},
                      {}});

  // This probe passes through HAProxy to a gateway, so it covers both. The total of exactly 10
  // expected later relies on such probes not being counted as requests.
  ASSERT_TRUE(
      eventually([&] { return get(balancer, "/health").status == 200; }, std::chrono::seconds(30)))
      << haproxy.err();
  ASSERT_TRUE(eventually([&] { return get(prometheus_port, "/-/ready").status == 200; },
                         std::chrono::seconds(60)))
      << prometheus.err();

  // Six remote and four local requests, spread over both gateways by the balancer.
  const auto send = [&](std::string_view text) {
    const auto answer = http1_exchange(
        balancer, http1_request("POST", kChatPath, {{"content-type", "application/json"}},
                                chat_body("gpt-4o", text)));
    EXPECT_EQ(answer.status, 200u) << answer.body;
  };
  for (int i = 0; i < 6; ++i) send("why does the design use shards");
  for (int i = 0; i < 4; ++i) send("list the files here");

  // Waits until the scrapes have caught up with the ten requests; the checks that follow query
  // once and depend on this. An empty result never equals 10, so it just means another try.
  ASSERT_TRUE(
      eventually([&] { return query(prometheus_port, "sum(tollgard_requests_total)") == 10; },
                 std::chrono::seconds(30)))
      << query(prometheus_port, "sum(tollgard_requests_total)").value_or(-1);
  // 66 remote and 28 local prompt tokens make 94; the completion tokens below make 30 + 12 = 42.
  EXPECT_EQ(query(prometheus_port, "sum(tollgard_prompt_tokens_total)"), 6 * 11 + 4 * 7);
  EXPECT_EQ(query(prometheus_port, "sum(tollgard_completion_tokens_total)"), 6 * 5 + 4 * 3);
  EXPECT_EQ(query(prometheus_port, R"(sum(tollgard_requests_total{route="local"}))"), 4);
  // Each instance took part: the sum is of two series sets, not one.
  EXPECT_EQ(query(prometheus_port, "count(sum by (instance) (tollgard_requests_total) > 0)"), 2);
  // The local share of tokens across instances, as the README gives it.
  EXPECT_NEAR(
      *query(prometheus_port,
             R"((sum(tollgard_prompt_tokens_total{route="local"}))"
             R"( + sum(tollgard_completion_tokens_total{route="local"})))"
             R"( / (sum(tollgard_prompt_tokens_total) + sum(tollgard_completion_tokens_total)))"),
      40.0 / 136.0, 1e-9);
  EXPECT_EQ(query(prometheus_port, "sum(tollgard_added_seconds_count)"), 10);
  // The buckets of both gateways are added by upper bound before the quantile is estimated, since
  // two finished medians could not be combined.
  const auto median = query(prometheus_port,
                            "histogram_quantile(0.5, sum by (le) (tollgard_added_seconds_bucket))");
  ASSERT_TRUE(median);
  EXPECT_GT(*median, 0);
  EXPECT_LT(*median, 1);

  stop(prometheus);
  stop(haproxy);
}

TEST(ObservabilityStack, DashboardShowsNewTrafficInChromium) {
  ModelServers s;
  s.local.set_default(std::string(kChatPath),
                      Reply::chat_completion("ok", config::default_model(), Usage{7, 3}));
  // The rate-limit headers give the gateway remaining and limit figures from the remote side,
  // beside the token usage.
  s.remote.set_default(std::string(kChatPath),
                       Reply::chat_completion("ok", "gpt-4o", Usage{11, 5})
                           .with_header("x-ratelimit-remaining-requests", "30")
                           .with_header("x-ratelimit-limit-requests", "50"));
  Gateway gw(s.config());
  const std::string screenshot = std::string(TOLLGARD_TEST_OUTPUT_DIR) + "/dashboard.png";
  // env finds node on the PATH. The last two arguments, 3 and 2, match the local and remote counts
  // expected in the report below.
  const auto exit =
      run_process({"/usr/bin/env",
                   {"node", std::string(TOLLGARD_SOURCE_DIR) + "/tests/interop/dashboard.mjs",
                    "http://127.0.0.1:" + std::to_string(gw.port()), screenshot, "3", "2"},
                   {},
                   {}},
                  std::chrono::seconds(90));
  // Checked before the exit code, so that a script that hung is reported as such.
  ASSERT_FALSE(exit.timed_out);
  ASSERT_EQ(exit.exit_code, 0) << exit.out << exit.err;
  simdjson::dom::parser parser;
  // The script's standard output has to be a single JSON document; other text mixed into it would
  // make the parse throw.
  const auto result = parser.parse(exit.out).value();
  EXPECT_TRUE(result["ok"].get_bool().value()) << exit.out << exit.err;
  EXPECT_EQ(result["consoleErrors"].get_array().value().size(), 0u) << exit.out;
  // The page must load without requests to other hosts being reported.
  EXPECT_EQ(result["outsideRequests"].get_array().value().size(), 0u) << exit.out;
  EXPECT_EQ(result["counts"]["local"].get_int64().value(), 3) << exit.out;
  EXPECT_EQ(result["counts"]["remote"].get_int64().value(), 2) << exit.out;
  EXPECT_LE(result["narrowOverflow"].get_int64().value(), 0) << exit.out;
  EXPECT_TRUE(std::filesystem::exists(screenshot));
}

}  // namespace
}  // namespace tollgard::test
