// server.allowed_hosts and server.allowed_origins through the real gateway, over HTTP/1.1 (the
// Host field) and HTTP/2 (:authority): a refused request gets its answer before anything is
// forwarded, an admitted one is served as ever.
#include <gtest/gtest.h>

#include <string>

#include "support/gateway.hpp"
#include "support/log_capture.hpp"
#include "support/model_server.hpp"
#include "support/protocol_client.hpp"

namespace tollgard::test {
namespace {

// Each test starts its own pair of mock model servers and a gateway configured with one of the two
// allow lists, then sends requests through exchange() in the protocol the test parameter names.
// The remote mock answers every chat request with 200, so a refusal can only come from the
// gateway, and the mock's request count shows whether anything was forwarded. Refusals are checked
// from three sides: the answer the client gets, the log record and the count that must not move.
// Both tests also send preflights, which have to obey the same list as the requests they precede.
const std::string kPath = "/v1/chat/completions";

// Content-type goes in front of the caller's fields, so a test passes only what it varies, such as
// an origin. The authority becomes the Host field or :authority, depending on the protocol.
ClientRequest chat_request(std::string authority, net::Headers headers = {}) {
  headers.insert(headers.begin(), {"content-type", "application/json"});
  return {"POST", kPath, std::move(headers), chat_body("gpt-4o", "hello"), std::move(authority)};
}

class RequestAdmission : public testing::TestWithParam<Protocol> {};

TEST_P(RequestAdmission, HostsOutsideTheAllowedListAreAnswered421BeforeForwarding) {
  ModelServers s;
  s.remote.set_default(kPath, Reply::chat_completion("hi", "gpt-4o"));
  auto config = s.config();
  config.server.allowed_hosts = {"localhost", "[::1]"};
  Gateway gw(config);
  LogCapture logs;
  const std::string port = std::to_string(gw.port());

  const struct {
    std::string authority;
    bool admitted;
  } cases[] = {
      {"localhost:" + port, true},
      {"LocalHost", true},
      {"[::1]:" + port, true},
      {"127.0.0.1:" + port, false},
      {"attacker.example:" + port, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority);
    // Counted afresh for each case, because admitted cases before it have already raised the
    // total.
    const auto before = s.remote.requests().size();
    const auto answer = exchange(GetParam(), gw.port(), chat_request(c.authority));
    if (c.admitted) {
      EXPECT_EQ(answer.status, 200u);
      EXPECT_EQ(s.remote.requests().size(), before + 1);
      continue;
    }
    EXPECT_EQ(answer.status, 421u);
    EXPECT_EQ(answer.body, R"({"error":{"code":"HOST_NOT_ALLOWED","message":"Host not allowed: )" +
                               c.authority + R"("}})");
    EXPECT_EQ(net::find_header(answer.headers, "content-type"), "application/json");
    EXPECT_EQ(s.remote.requests().size(), before) << "nothing is forwarded";
    EXPECT_TRUE(logs.first_record("Refused request for host " + c.authority +
                                  " (not in server.allowed_hosts)"));
    // A preflight for that host is refused the same way.
    const auto preflight = exchange(GetParam(), gw.port(), {"OPTIONS", kPath, {}, "", c.authority});
    EXPECT_EQ(preflight.status, 421u);
  }
  // Seven exchanges ran: three admitted chats, two refused chats and their two preflights. Only
  // the admitted ones count as processed.
  EXPECT_EQ(gw.state().requests_processed->value(), 3u);
}

TEST_P(RequestAdmission, OriginsOutsideTheAllowedListAreAnswered403BeforeForwarding) {
  ModelServers s;
  s.remote.set_default(kPath, Reply::chat_completion("hi", "gpt-4o"));
  auto config = s.config();
  config.server.allowed_origins = {{"http://localhost:3000"}};
  Gateway gw(config);
  LogCapture logs;

  // A browser on an allowed origin: served, and told so by name.
  auto allowed = exchange(GetParam(), gw.port(),
                          chat_request("127.0.0.1", {{"origin", "http://localhost:3000"}}));
  EXPECT_EQ(allowed.status, 200u);
  EXPECT_EQ(net::find_header(allowed.headers, "access-control-allow-origin"),
            "http://localhost:3000");
  // A client that is no browser sends no origin: served, with no allowed origin named.
  auto plain = exchange(GetParam(), gw.port(), chat_request("127.0.0.1"));
  EXPECT_EQ(plain.status, 200u);
  EXPECT_FALSE(net::find_header(plain.headers, "access-control-allow-origin"));
  EXPECT_EQ(s.remote.requests().size(), 2u);

  // Any other origin: refused on every route, before the upstream hears of it.
  for (const char* path : {"/v1/chat/completions", "/stats", "/ollama/tags"}) {
    SCOPED_TRACE(path);
    // The path selects the method, POST for chat and GET for the other two, so that a refusal
    // cannot be mistaken for a wrong-method answer.
    const auto refused =
        exchange(GetParam(), gw.port(),
                 {std::string(path) == kPath ? "POST" : "GET",
                  path,
                  {{"origin", "http://attacker.example"}, {"content-type", "application/json"}},
                  chat_body("gpt-4o", "hello")});
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(
        refused.body,
        R"({"error":{"code":"ORIGIN_NOT_ALLOWED","message":"Origin not allowed: http://attacker.example"}})");
    EXPECT_FALSE(net::find_header(refused.headers, "access-control-allow-origin"));
  }
  // Still the two requests served above; the three refused ones added none, and the local server
  // was not tried in their place.
  EXPECT_EQ(s.remote.requests().size(), 2u);
  EXPECT_TRUE(s.local.requests().empty());
  EXPECT_TRUE(logs.first_record(
      "Refused request from origin http://attacker.example (not in server.allowed_origins)"));

  // Preflight: answered for the allowed origin, refused for another.
  const net::Headers preflight_fields = {{"access-control-request-method", "POST"},
                                         {"access-control-request-headers", "authorization"}};
  // Copies the shared fields on each call, so every preflight carries exactly one origin;
  // appending to the shared list would send the second call out with both.
  auto with_origin = [&](const char* origin) {
    net::Headers headers = preflight_fields;
    headers.push_back({"origin", origin});
    return exchange(GetParam(), gw.port(), {"OPTIONS", kPath, headers, ""});
  };
  const auto ok = with_origin("http://localhost:3000");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(net::find_header(ok.headers, "access-control-allow-origin"), "http://localhost:3000");
  EXPECT_EQ(net::find_header(ok.headers, "access-control-allow-methods"), "GET,POST,OPTIONS");
  EXPECT_EQ(with_origin("http://attacker.example").status, 403u);
}

// Runs each test once per protocol, with ProtocolName supplying the name suffix.
INSTANTIATE_TEST_SUITE_P(, RequestAdmission, testing::Values(Protocol::http1, Protocol::http2),
                         ProtocolName());

}  // namespace
}  // namespace tollgard::test
