// The boundary guard end to end: the real gateway between loopback model servers, with
// requests that carry credentials. Each case runs for whole answers and for event streams,
// over HTTP/1.1 and HTTP/2, and searches every request the remote side recorded for any run of
// eight bytes of any secret.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "support/gateway.hpp"
#include "support/log_capture.hpp"
#include "support/model_server.hpp"
#include "support/protocol_client.hpp"
#include "support/refusing_port.hpp"
#include "types/json_writer.hpp"

namespace tollgard::test {
namespace {

const std::string kPath = "/v1/chat/completions";

// Tokens of real formats with made-up values, the same in every run.
std::string made_up(std::string_view prefix, std::string_view alphabet, std::size_t length,
                    unsigned seed) {
  std::string out(prefix);
  for (std::size_t i = 0; i < length; ++i) {
    seed = seed * 1103515245u + 12345u;
    out += alphabet[(seed >> 16) % alphabet.size()];
  }
  return out;
}
constexpr std::string_view kAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kUpperBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
const std::string kGithubToken = made_up("ghp_", kAlnum, 36, 7);
const std::string kAwsKeyA = made_up("AKIA", kUpperBase32, 16, 11);
const std::string kAwsKeyB = made_up("AKIA", kUpperBase32, 16, 13);
const std::vector<std::string> kSecrets = {kGithubToken, kAwsKeyA, kAwsKeyB};

// Whether any run of eight bytes of a secret occurs in `text`.
bool holds_part_of_a_secret(std::string_view text) {
  for (const std::string& secret : kSecrets) {
    for (std::size_t at = 0; at + 8 <= secret.size(); ++at) {
      if (text.find(std::string_view(secret).substr(at, 8)) != std::string_view::npos) return true;
    }
  }
  return false;
}

// Everything a model server received: request lines, headers and bodies.
std::string everything_received(const ModelServer& server) {
  std::string all;
  for (const auto& request : server.requests()) {
    all += request.method + " " + request.target + "\n";
    for (const auto& header : request.headers) all += header.name + ": " + header.value + "\n";
    all += request.body + "\n";
  }
  return all;
}

// The placeholder numbers in the order they occur.
std::vector<int> placeholder_numbers(const std::string& text) {
  static const std::regex kPlaceholder(R"(\[REDACTED:[a-z0-9-]+:([0-9]+)\])");
  std::vector<int> numbers;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kPlaceholder);
       it != std::sregex_iterator(); ++it) {
    numbers.push_back(std::stoi((*it)[1].str()));
  }
  return numbers;
}

struct Shape {
  Protocol protocol;
  bool stream;
};

std::string shape_name(const testing::TestParamInfo<Shape>& info) {
  return fmt::format("{}{}", to_string(info.param.protocol),
                     info.param.stream ? "Stream" : "Whole");
}

// A conversation with secrets in every field that leaves the machine: the GitHub token twice
// in the user's text, one AWS key there and again in a tool's answer, another in a tool call's
// arguments. The last user turn decides the intent: "list the files" is answered locally when
// fast routing is on.
std::string conversation(std::string_view model, bool stream, std::string_view last_turn) {
  std::string body;
  types::JsonWriter w(body);
  w.begin_object();
  w.key("model");
  w.string(model);
  w.key("messages");
  w.begin_array();
  auto message = [&](std::string_view role, std::string_view content) {
    w.begin_object();
    w.key("role");
    w.string(role);
    w.key("content");
    w.string(content);
    w.end_object();
  };
  message("system", "You help with deployments.");
  message("user", fmt::format("export GITHUB_TOKEN={}\ngit push # uses {}\naws key {}",
                              kGithubToken, kGithubToken, kAwsKeyA));
  w.begin_object();
  w.key("role");
  w.string("assistant");
  w.key("content");
  w.null();
  w.key("tool_calls");
  w.begin_array();
  w.begin_object();
  w.key("id");
  w.string("call_1");
  w.key("type");
  w.string("function");
  w.key("function");
  w.begin_object();
  w.key("name");
  w.string("configure");
  w.key("arguments");
  w.string(fmt::format(R"({{"access_key":"{}"}})", kAwsKeyB));
  w.end_object();
  w.end_object();
  w.end_array();
  w.end_object();
  w.begin_object();
  w.key("role");
  w.string("tool");
  w.key("tool_call_id");
  w.string("call_1");
  w.key("content");
  w.string(fmt::format("configured with {}", kAwsKeyA));
  w.end_object();
  message("user", last_turn);
  w.end_array();
  if (stream) {
    w.key("stream");
    w.boolean(true);
  }
  w.end_object();
  return body;
}

// A request fast routing leaves remote, and one it sends to the local model with a fallback.
std::string remote_planned(bool stream) {
  return conversation("gpt-4o", stream, "Why does the deployment fail?");
}
std::string local_planned(bool stream) { return conversation("gpt-4o", stream, "list the files"); }

Reply good_answer(bool stream, std::string_view model) {
  if (stream) return Reply::event_stream(chat_stream_events({"ok"}, model, Usage{5, 2}));
  return Reply::chat_completion("ok", model, Usage{5, 2});
}

config::Config guarded(config::Config config, config::BoundaryAction action) {
  config::BoundaryConfig boundary;
  boundary.action = action;
  config.boundary = boundary;
  return config;
}

std::string local_model() { return config::default_model(); }

class BoundaryGuard : public testing::TestWithParam<Shape> {
 protected:
  Protocol protocol() const { return GetParam().protocol; }
  bool stream() const { return GetParam().stream; }
};

TEST_P(BoundaryGuard, RedactSendsTheRemoteSideOnlyPlaceholders) {
  ModelServers s;
  s.remote.set_default(kPath, good_answer(stream(), "gpt-4o"));
  Gateway gw(guarded(s.config(), config::BoundaryAction::redact));
  LogCapture logs;

  const auto answer = gw.chat(protocol(), remote_planned(stream()));
  EXPECT_EQ(answer.status, 200u) << answer.body;
  ASSERT_EQ(s.remote.requests().size(), 1u);
  EXPECT_TRUE(s.local.requests().empty());
  const std::string sent = everything_received(s.remote);
  EXPECT_FALSE(holds_part_of_a_secret(sent)) << sent;
  // The token (twice), key A, key B, key A again: the same secret keeps its number.
  EXPECT_EQ(placeholder_numbers(s.remote.requests()[0].body), (std::vector<int>{1, 1, 2, 3, 2}))
      << s.remote.requests()[0].body;
  EXPECT_NE(sent.find("export GITHUB_TOKEN=[REDACTED:"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Why does the deployment fail?"), std::string::npos);

  const auto line = logs.first_record("Boundary guard: secrets found");
  ASSERT_TRUE(line);
  EXPECT_NE(line->message.find("messages: 1,2,3"), std::string::npos) << line->message;
  EXPECT_NE(line->message.find("action=redact"), std::string::npos) << line->message;
  EXPECT_FALSE(holds_part_of_a_secret(line->message));

  const auto b = gw.state().stats->snapshot().boundary;
  EXPECT_EQ(b.requests_scanned, 1u);
  EXPECT_EQ(b.requests_with_findings, 1u);
  EXPECT_EQ(b.requests_by_action.at("redact"), 1u);
  std::uint64_t findings = 0;
  for (const auto& [rule, count] : b.findings_by_rule) findings += count;
  EXPECT_EQ(findings, 5u);
  const auto document = gw.request("GET", "/stats");
  EXPECT_NE(document.body.find(R"("boundary":{"findings_by_rule":{)"), std::string::npos);
  EXPECT_FALSE(holds_part_of_a_secret(document.body));
}

TEST_P(BoundaryGuard, RedactGivesTheLocalModelTheTextAndTheFallbackThePlaceholders) {
  ModelServers s;
  // A stream falls back on a context overflow, a whole answer when the local server hangs up.
  s.local.enqueue(kPath, stream() ? Reply::context_overflow() : Reply::hang_up());
  s.remote.set_default(kPath, good_answer(stream(), "gpt-4o"));
  Gateway gw(guarded(s.config(), config::BoundaryAction::redact));
  LogCapture logs;

  const auto answer = gw.chat(protocol(), local_planned(stream()));
  EXPECT_EQ(answer.status, 200u) << answer.body;
  ASSERT_TRUE(logs.first_record("Fast routing"));
  EXPECT_NE(logs.first_record("Fast routing")->message.find("→ local LLM"), std::string::npos);
  ASSERT_EQ(s.local.requests().size(), 1u);
  EXPECT_NE(s.local.requests()[0].body.find(kGithubToken), std::string::npos)
      << "the local model sees the text as written";
  ASSERT_EQ(s.remote.requests().size(), 1u);
  const std::string sent = everything_received(s.remote);
  EXPECT_FALSE(holds_part_of_a_secret(sent)) << sent;
  EXPECT_EQ(placeholder_numbers(sent), (std::vector<int>{1, 1, 2, 3, 2}));
}

TEST_P(BoundaryGuard, LocalServesFromTheLocalModelAndNeverTriesRemote) {
  // A request planned remote goes to the local model instead, with every message.
  {
    ModelServers s;
    s.local.set_default(kPath, good_answer(stream(), local_model()));
    Gateway gw(guarded(s.config(), config::BoundaryAction::local));
    const auto answer = gw.chat(protocol(), remote_planned(stream()));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_TRUE(s.remote.requests().empty());
    ASSERT_EQ(s.local.requests().size(), 1u);
    const std::string body = s.local.requests()[0].body;
    EXPECT_NE(body.find(R"("model":")" + local_model() + "\""), std::string::npos) << body;
    EXPECT_NE(body.find(kAwsKeyB), std::string::npos) << body;
    EXPECT_NE(body.find("Why does the deployment fail?"), std::string::npos);
  }
  // A local model that cannot serve it: any error status, an overflow, no connection. The
  // answer is 503 naming the rules, and the remote side hears nothing.
  struct Failure {
    std::string name;
    std::optional<Reply> reply;  // none: nothing listens on the local port
    bool fast_planned;
  };
  const std::vector<Failure> failures = {
      {"error status", Reply::error(500, "model crashed", "server_error"), false},
      {"overflow of a fast-routed request", Reply::context_overflow(), true},
      {"overflow of a request planned remote", Reply::context_overflow(), false},
      {"no connection", std::nullopt, true},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.name);
    ModelServer remote;
    ModelServer local;
    RefusingPort refusing;
    remote.set_default(kPath, good_answer(stream(), "gpt-4o"));
    if (failure.reply) local.set_default(kPath, *failure.reply);
    const std::string local_base = failure.reply ? local.base_url() : refusing.base_url();
    Gateway gw(
        guarded(gateway_config(local_base, remote.base_url()), config::BoundaryAction::local));
    const auto answer = gw.chat(
        protocol(), failure.fast_planned ? local_planned(stream()) : remote_planned(stream()));
    EXPECT_EQ(answer.status, 503u) << answer.body;
    EXPECT_NE(answer.body.find(R"("code":"SECRET_LOCAL_UNAVAILABLE")"), std::string::npos)
        << answer.body;
    EXPECT_NE(answer.body.find("aws-access-key-id"), std::string::npos) << answer.body;
    EXPECT_FALSE(holds_part_of_a_secret(answer.body));
    EXPECT_TRUE(remote.requests().empty());
    EXPECT_EQ(gw.state().stats->snapshot().boundary.local_unavailable, 1u);
  }
}

TEST_P(BoundaryGuard, BlockRefusesWhatIsPlannedRemoteAndKeepsLocalPlansLocal) {
  {
    ModelServers s;
    Gateway gw(guarded(s.config(), config::BoundaryAction::block));
    const auto answer = gw.chat(protocol(), remote_planned(stream()));
    EXPECT_EQ(answer.status, 403u) << answer.body;
    EXPECT_NE(answer.body.find(R"("code":"SECRET_REFUSED")"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("aws-access-key-id"), std::string::npos) << answer.body;
    EXPECT_EQ(s.remote.connections() + s.local.connections(), 0u) << "nothing is sent anywhere";
    const auto b = gw.state().stats->snapshot().boundary;
    EXPECT_EQ(b.refused, 1u);
    EXPECT_EQ(b.requests_by_action.at("block"), 1u);
  }
  {
    ModelServers s;
    s.local.enqueue(kPath, good_answer(stream(), local_model()));
    s.local.enqueue(kPath, stream() ? Reply::context_overflow() : Reply::hang_up());
    Gateway gw(guarded(s.config(), config::BoundaryAction::block));
    EXPECT_EQ(gw.chat(protocol(), local_planned(stream())).status, 200u);
    const auto failed = gw.chat(protocol(), local_planned(stream()));
    EXPECT_EQ(failed.status, 503u) << failed.body;
    EXPECT_EQ(s.local.requests().size(), 2u);
    EXPECT_TRUE(s.remote.requests().empty()) << "no fallback for a request that holds secrets";
  }
}

TEST_P(BoundaryGuard, AuditSendsUnchangedAndLogsAndCounts) {
  ModelServers s;
  s.remote.set_default(kPath, good_answer(stream(), "gpt-4o"));
  Gateway gw(guarded(s.config(), config::BoundaryAction::audit));
  LogCapture logs;
  const std::string body = remote_planned(stream());
  const auto answer = gw.chat(protocol(), body);
  EXPECT_EQ(answer.status, 200u);
  ASSERT_EQ(s.remote.requests().size(), 1u);
  EXPECT_NE(s.remote.requests()[0].body.find(kGithubToken), std::string::npos);
  EXPECT_TRUE(placeholder_numbers(s.remote.requests()[0].body).empty());
  const auto line = logs.first_record("Boundary guard: secrets found");
  ASSERT_TRUE(line);
  EXPECT_NE(line->message.find("action=audit — sent unchanged"), std::string::npos)
      << line->message;
  EXPECT_EQ(gw.state().stats->snapshot().boundary.requests_by_action.at("audit"), 1u);
}

INSTANTIATE_TEST_SUITE_P(, BoundaryGuard,
                         testing::Values(Shape{Protocol::http1, false},
                                         Shape{Protocol::http1, true},
                                         Shape{Protocol::http2, false},
                                         Shape{Protocol::http2, true}),
                         shape_name);

// The bypass header sends a whole-answer request past the routing, never past the guard.
class BoundaryGuardBypass : public testing::TestWithParam<Protocol> {};

TEST_P(BoundaryGuardBypass, IsGuardedLikeAnyRemoteRequest) {
  const net::Headers bypass = {{"x-tollgard-bypass", "true"}};
  {
    ModelServers s;
    s.remote.set_default(kPath, good_answer(false, "gpt-4o"));
    Gateway gw(guarded(s.config(), config::BoundaryAction::redact));
    EXPECT_EQ(gw.chat(GetParam(), local_planned(false), bypass).status, 200u);
    EXPECT_TRUE(s.local.requests().empty());
    EXPECT_FALSE(holds_part_of_a_secret(everything_received(s.remote)));
    EXPECT_EQ(placeholder_numbers(everything_received(s.remote)),
              (std::vector<int>{1, 1, 2, 3, 2}));
  }
  {
    ModelServers s;
    Gateway gw(guarded(s.config(), config::BoundaryAction::block));
    const auto answer = gw.chat(GetParam(), remote_planned(false), bypass);
    EXPECT_EQ(answer.status, 403u);
    EXPECT_EQ(s.remote.connections() + s.local.connections(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(, BoundaryGuardBypass, testing::Values(Protocol::http1, Protocol::http2),
                         ProtocolName());

// Without a boundary section nothing is scanned, nothing changes, and /stats has no key for it;
// a request that names the local model is never scanned, since it cannot leave.
TEST(BoundaryGuardOff, NoSectionChangesNothingAndExplicitLocalIsNotScanned) {
  {
    ModelServers s;
    s.remote.set_default(kPath, good_answer(false, "gpt-4o"));
    Gateway gw(s.config());
    LogCapture logs;
    EXPECT_EQ(gw.chat(remote_planned(false)).status, 200u);
    EXPECT_NE(s.remote.requests().at(0).body.find(kGithubToken), std::string::npos);
    EXPECT_FALSE(logs.first_record("Boundary guard"));
    EXPECT_EQ(gw.request("GET", "/stats").body.find("\"boundary\""), std::string::npos);
  }
  {
    ModelServers s;
    s.local.set_default(kPath, good_answer(false, local_model()));
    Gateway gw(guarded(s.config(), config::BoundaryAction::block));
    EXPECT_EQ(gw.chat(conversation(local_model(), false, "hello")).status, 200u);
    EXPECT_NE(s.local.requests().at(0).body.find(kGithubToken), std::string::npos);
    EXPECT_EQ(gw.state().stats->snapshot().boundary.requests_scanned, 0u);
  }
}

// The default action, a profile's own, and a rule's own: of several findings the strictest
// action applies.
TEST(BoundaryGuardActions, ProfileAndRuleActionsAndTheStrictestWins) {
  ModelServers s;
  s.remote.set_default(kPath, good_answer(false, "gpt-4o"));
  config::Config config = guarded(s.config(), config::BoundaryAction::redact);
  config.boundary->actions.push_back({{"aws-access-key-id", {}}, config::BoundaryAction::audit});
  config.api_key_profiles = {
      {"strict", "key-strict", {}, false, config::BoundaryAction::block},
      {"plain", "key-plain", {}, false, std::nullopt},
  };
  Gateway gw(config);
  auto send = [&](std::string_view key, std::string_view text) {
    return gw.chat(chat_body("gpt-4o", text), {{"authorization", fmt::format("Bearer {}", key)}});
  };
  const std::string aws_only = "key " + kAwsKeyA;
  const std::string both = "key " + kAwsKeyA + " token " + kGithubToken;

  // The rule's own action holds for every profile: sent unchanged.
  EXPECT_EQ(send("key-strict", aws_only).status, 200u);
  EXPECT_NE(s.remote.requests().back().body.find(kAwsKeyA), std::string::npos);
  // The token takes the profile's block, stricter than the key's audit.
  EXPECT_EQ(send("key-strict", both).status, 403u);
  // Without a profile action: the default redact for the token, stricter than audit.
  EXPECT_EQ(send("key-plain", both).status, 200u);
  const std::string last = s.remote.requests().back().body;
  EXPECT_FALSE(holds_part_of_a_secret(last)) << last;
  EXPECT_EQ(s.remote.requests().size(), 2u);
}

}  // namespace
}  // namespace tollgard::test
