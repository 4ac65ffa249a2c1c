// The Ollama bridge end to end: the real gateway relaying to a loopback server that plays the
// local model server's Ollama API.
#include "server/catalog/ollama_bridge.hpp"

#include <gtest/gtest.h>

#include "support/gateway.hpp"
#include "support/model_server.hpp"
#include "support/refusing_port.hpp"
#include "support/test_keys.hpp"

namespace tollgard::test {
namespace {

TEST(OllamaBridge, BaseUrlComesFromTheLocalUpstreamOrTheLocalEndpoint) {
  struct Case {
    std::string endpoint;
    std::optional<std::pair<std::string, std::string>> upstream;  // name, url
    std::string base;
  };
  const std::vector<Case> cases = {
      {"http://localhost:8081/v1/chat/completions", std::nullopt, "http://localhost:8081"},
      {"http://x:1/v1/chat/completions", std::make_pair("local", "http://localhost:11434/v1"),
       "http://localhost:11434"},
      {"http://x:1/v1/chat/completions", std::make_pair("Local", "http://localhost:11434/v1"),
       "http://x:1"},
      {"http://localhost:9000/v1/chat/completions/", std::nullopt,
       "http://localhost:9000/v1/chat/completions"},
      {"http://x:1", std::make_pair("local", "http://localhost:11434/v1/v1"),
       "http://localhost:11434"},
      {"/v1/chat/completions", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    config::Config config;
    config.llm.endpoint = c.endpoint;
    // Just the name and URL are filled in; the other three fields stay empty because the
    // derivation under test needs neither keys nor models from them.
    if (c.upstream) config.upstreams.push_back({c.upstream->first, c.upstream->second, {}, {}, {}});
    EXPECT_EQ(server::catalog::ollama_base_url(config), c.base) << c.endpoint;
  }
}

TEST(OllamaBridge, RelaysStatusAndBodyToTheOllamaRoutes) {
  ModelServer local, remote;
  // The content type and the extra header are deliberately unlike what the client should see: the
  // gateway answers with application/json and drops x-extra, while status and body pass through.
  local.enqueue("/api/tags", Reply::whole(200, {{"content-type", "text/plain"}, {"x-extra", "1"}},
                                          R"({"models":[]})"));
  // An error from the model server must come back as its own 404 with its own body, not be turned
  // into a gateway error.
  local.enqueue("/api/ps", Reply::json(404, R"({"error":"not found"})"));
  local.enqueue("/api/show", Reply::json(200, R"({"modelfile":""})"));
  Gateway gw(gateway_config(local.base_url(), remote.base_url()));

  auto tags = gw.request("GET", "/ollama/tags?verbose=1",
                         {{"authorization", "Bearer " + std::string(keys::kPassthroughKey)}});
  EXPECT_EQ(tags.status, 200u);
  EXPECT_EQ(tags.body, R"({"models":[]})");
  EXPECT_EQ(net::find_header(tags.headers, "content-type"), "application/json");
  EXPECT_FALSE(net::find_header(tags.headers, "x-extra"));

  auto ps = gw.request("GET", "/ollama/ps");
  EXPECT_EQ(ps.status, 404u);
  EXPECT_EQ(ps.body, R"({"error":"not found"})");

  auto show = gw.request("POST", "/ollama/show", {}, "");
  EXPECT_EQ(show.status, 200u);

  // The requests are checked in the order they were sent: tags, ps, show. The size assertion stops
  // the test before the indexing below could run past the end.
  const auto requests = local.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/tags") << "the client's query is not relayed";
  EXPECT_FALSE(requests[0].header("authorization"));
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].target, "/api/show");
  EXPECT_EQ(requests[2].body, "");
}

TEST(OllamaBridge, RefusesAWrongKeyWithoutContactingTheTarget) {
  ModelServer local, remote;
  local.set_default("/api/ps", Reply::json(200, "{}"));
  auto config = gateway_config(local.base_url(), remote.base_url());
  // Configuring one key profile is what makes the gateway demand a key here; in the relay test
  // above, /ollama/ps is answered without one.
  config.api_key_profiles = {{"team", std::string(keys::kClientKeyA), {}, false}};
  Gateway gw(config);
  EXPECT_EQ(gw.request("GET", "/ollama/ps").status, 401u);
  EXPECT_EQ(gw.request("GET", "/ollama/ps",
                       {{"authorization", "Bearer " + std::string(keys::kClientKeyB)}})
                .status,
            401u);
  // This has to come before the accepted request, which adds the one entry counted at the end.
  EXPECT_TRUE(local.requests().empty());
  EXPECT_EQ(gw.request("GET", "/ollama/ps",
                       {{"authorization", "Bearer " + std::string(keys::kClientKeyA)}})
                .status,
            200u);
  EXPECT_EQ(local.requests().size(), 1u);
}

TEST(OllamaBridge, UnreachableTargetIsA502) {
  ModelServer remote;
  RefusingPort local;
  Gateway gw(gateway_config(local.base_url(), remote.base_url()));
  auto answer = gw.request("GET", "/ollama/tags");
  EXPECT_EQ(answer.status, 502u);
  // The prefix alone is compared, since the text after it describes the connection failure and can
  // differ between systems.
  EXPECT_NE(answer.body.find("Upstream error: Ollama passthrough failed: "), std::string::npos)
      << answer.body;
}

}  // namespace
}  // namespace tollgard::test
