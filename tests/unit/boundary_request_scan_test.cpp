// The scan of a whole chat request: every field that leaves the machine, each scanned on its
// own text, the findings grouped without any secret in them, and redaction from those same
// findings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boundary/request_scan.hpp"
#include "support/secret_scanner.hpp"
#include "types/decode_chat_request.hpp"
#include "types/encode_chat_request.hpp"

namespace tollgard::test {
namespace {

using boundary::Field;
using boundary::FieldFinding;
using boundary::RequestFindings;
using boundary::SecretScanner;
using namespace tollgard::types;

const std::string kToken = "ghp_MUjKKi99iItsIW25ySnib2yQAIdoy8s68RJf";
const std::string kKeyId = "AKIAGWXOPSSGUU443ITR";
const std::string kStripe = "sk_live_OhNHfmGquGfzcvodGKXAiqsD65LNFHKz";
const std::string kNpm = "npm_rsvrqACAx3paOjyjsvuog8Sov3kuJy9pOhP8";
const std::string kValue = "Xk29vQpLm3TzR8wYb4Nc";
const std::string kKeyBody = "K/mk9YoB2D1LGRlAwOCk/MT6SkUY7XG1+ESSYeyFcZYthVZF";

ChatMessage message(MessageRole role, JsonString text) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent(std::move(text));
  return m;
}

// One message of each shape, a secret in every field that is scanned.
ChatCompletionRequest request_with_secrets() {
  ChatCompletionRequest r;
  r.model = "gpt-4o";
  r.messages.push_back(message(MessageRole::system, "deploy key " + kToken));
  ChatMessage parts;
  parts.role = MessageRole::user;
  parts.content = MessageContent(MessageContent::Parts{
      TextPart{"first part, key " + kKeyId}, ImagePart{ImageUrl{"https://example.com/a.png", {}}},
      TextPart{"third part: STRIPE=" + kStripe + " and again " + kToken}});
  r.messages.push_back(std::move(parts));
  ChatMessage call;
  call.role = MessageRole::assistant;
  call.content_presence = ContentPresence::null;
  call.tool_calls = std::vector<ToolCall>{
      ToolCall{"call_1", "function", {"shell", R"({"cmd":"ls"})"}},
      ToolCall{"call_2", "function", {"shell", R"({"cmd":"export API_KEY=)" + kValue + R"("})"}}};
  r.messages.push_back(std::move(call));
  ChatMessage tool = message(MessageRole::tool, "npmrc: //registry.npmjs.org/:_authToken=" + kNpm);
  tool.name = "read_" + kKeyId;
  tool.tool_call_id = "call_2";
  r.messages.push_back(std::move(tool));
  r.messages.push_back(message(MessageRole::user, "thanks, nothing secret here"));
  return r;
}

TEST(BoundaryRequestScan, FindsSecretsInEveryFieldThatLeaves) {
  const auto& scanner = default_secret_scanner();
  const ChatCompletionRequest request = request_with_secrets();
  const RequestFindings found = boundary::scan_request(scanner, request);
  struct Expected {
    std::size_t message;
    Field field;
    std::size_t item;
    std::string_view rule;
    std::string text;  // the field's text
    std::string secret;
  };
  const std::string third = "third part: STRIPE=" + kStripe + " and again " + kToken;
  const std::string arguments = R"({"cmd":"export API_KEY=)" + kValue + R"("})";
  const std::string npmrc = "npmrc: //registry.npmjs.org/:_authToken=" + kNpm;
  const Expected expected[] = {
      {0, Field::content, 0, "github-classic-token", "deploy key " + kToken, kToken},
      {1, Field::content_part, 0, "aws-access-key-id", "first part, key " + kKeyId, kKeyId},
      {1, Field::content_part, 2, "stripe-live-secret-key", third, kStripe},
      {1, Field::content_part, 2, "github-classic-token", third, kToken},
      {2, Field::tool_call_arguments, 1, "generic-api-key", arguments, kValue},
      {3, Field::content, 0, "npm-token", npmrc, kNpm},
      {3, Field::name, 0, "aws-access-key-id", "read_" + kKeyId, kKeyId},
  };
  ASSERT_EQ(found.findings.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const FieldFinding& f = found.findings[i];
    const Expected& e = expected[i];
    EXPECT_EQ(f.message, e.message);
    EXPECT_EQ(f.field, e.field);
    EXPECT_EQ(f.item, e.item);
    EXPECT_EQ(scanner.rule_id(f.finding.rule), e.rule);
    const std::size_t start = e.text.find(e.secret);
    EXPECT_EQ(f.finding.start, start);
    EXPECT_EQ(f.finding.end, start + e.secret.size());
  }
  const std::vector<boundary::RuleCount> counts = {{"aws-access-key-id", 2},
                                                   {"generic-api-key", 1},
                                                   {"github-classic-token", 2},
                                                   {"npm-token", 1},
                                                   {"stripe-live-secret-key", 1}};
  EXPECT_EQ(found.counts, counts);
  EXPECT_EQ(found.messages, (std::vector<std::size_t>{0, 1, 2, 3}));
}

// The escaped form the decoder keeps is scanned as the text it stands for: a key's line
// breaks are line breaks, and offsets count the text's bytes.
TEST(BoundaryRequestScan, ScansTheTextOfEscapedStrings) {
  const std::string key =
      "-----BEGIN OPENSSH PRIVATE KEY-----\n" + kKeyBody + "\n-----END OPENSSH PRIVATE KEY-----";
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"my key:\n\")" +
                           std::string("-----BEGIN OPENSSH PRIVATE KEY-----\\n") + kKeyBody +
                           R"(\n-----END OPENSSH PRIVATE KEY-----\"\tok?"}]})";
  const auto decoded = decode_chat_request(body);
  ASSERT_TRUE(decoded.ok());
  const ChatCompletionRequest& request = decoded.value();
  const JsonString& content = request.messages[0].content.text();
  ASSERT_TRUE(content.is_escaped());  // the fast path the decoder takes for such text
  const auto found = boundary::scan_request(default_secret_scanner(), request);
  ASSERT_EQ(found.findings.size(), 1u);
  const std::string text = "my key:\n\"" + key + "\"\tok?";
  EXPECT_EQ(found.findings[0].finding.start, text.find(key));
  EXPECT_EQ(found.findings[0].finding.end, text.find(key) + key.size());

  const auto redacted = boundary::redact_request(default_secret_scanner(), request, found);
  EXPECT_EQ(redacted.messages[0].content.text().str(),
            "my key:\n\"[REDACTED:private-key-block:1]\"\tok?");
}

// Bytes that are not UTF-8 in one field neither stop the scan of that field nor of the
// others.
TEST(BoundaryRequestScan, InvalidUtf8HidesNoSecret) {
  ChatCompletionRequest request;
  request.model = "m";
  request.messages.push_back(message(MessageRole::user, "\xc3(\xff " + kToken + " \xe2\x28\xa1"));
  request.messages.push_back(message(MessageRole::user, "\xf0\x28\x8c\x28" + kKeyId));
  const auto found = boundary::scan_request(default_secret_scanner(), request);
  ASSERT_EQ(found.findings.size(), 2u);
  EXPECT_EQ(found.findings[0].finding.start, 4u);
  EXPECT_EQ(found.findings[1].message, 1u);
  EXPECT_EQ(found.findings[1].finding.start, 4u);
  const auto redacted = boundary::redact_request(default_secret_scanner(), request, found);
  EXPECT_EQ(redacted.messages[0].content.text().str(),
            "\xc3(\xff [REDACTED:github-classic-token:1] \xe2\x28\xa1");
  EXPECT_EQ(redacted.messages[1].content.text().str(),
            "\xf0\x28\x8c\x28[REDACTED:aws-access-key-id:2]");
}

// Each field is scanned alone: halves of a secret in two messages make no finding, while
// each message's own secrets are still found.
TEST(BoundaryRequestScan, SecretsAreNotPutTogetherAcrossMessages) {
  ChatCompletionRequest request;
  request.model = "m";
  request.messages.push_back(
      message(MessageRole::user, "key " + kStripe + "\nmy token is " + kToken.substr(0, 20)));
  request.messages.push_back(message(MessageRole::user, kToken.substr(20) + " and " + kKeyId));
  ChatMessage parts;
  parts.role = MessageRole::user;
  parts.content = MessageContent(
      MessageContent::Parts{TextPart{kKeyId.substr(0, 10)}, TextPart{kKeyId.substr(10)}});
  request.messages.push_back(std::move(parts));
  const auto found = boundary::scan_request(default_secret_scanner(), request);
  ASSERT_EQ(found.findings.size(), 2u);
  EXPECT_EQ(default_secret_scanner().rule_id(found.findings[0].finding.rule),
            "stripe-live-secret-key");
  EXPECT_EQ(found.findings[0].message, 0u);
  EXPECT_EQ(default_secret_scanner().rule_id(found.findings[1].finding.rule), "aws-access-key-id");
  EXPECT_EQ(found.findings[1].message, 1u);
}

// Redaction from the findings of the scan: every secret replaced, numbered across the
// request in order of first appearance, every other field and byte unchanged.
TEST(BoundaryRequestScan, RedactsEveryFieldFromTheSameFindings) {
  const auto& scanner = default_secret_scanner();
  const ChatCompletionRequest request = request_with_secrets();
  const auto found = boundary::scan_request(scanner, request);
  const ChatCompletionRequest redacted = boundary::redact_request(scanner, request, found);

  ChatCompletionRequest expected = request_with_secrets();
  expected.messages[0].content =
      MessageContent(JsonString("deploy key [REDACTED:github-classic-token:1]"));
  expected.messages[1].content = MessageContent(MessageContent::Parts{
      TextPart{"first part, key [REDACTED:aws-access-key-id:2]"},
      ImagePart{ImageUrl{"https://example.com/a.png", {}}},
      TextPart{"third part: STRIPE=[REDACTED:stripe-live-secret-key:3] and again "
               "[REDACTED:github-classic-token:1]"}});
  (*expected.messages[2].tool_calls)[1].function.arguments =
      R"({"cmd":"export API_KEY=[REDACTED:generic-api-key:4]"})";
  expected.messages[3].content =
      MessageContent(JsonString("npmrc: //registry.npmjs.org/:_authToken=[REDACTED:npm-token:5]"));
  expected.messages[3].name = "read_[REDACTED:aws-access-key-id:2]";
  EXPECT_EQ(redacted, expected);

  // What would be sent holds no byte sequence of any secret, and nothing left to find.
  const std::string body = encode_chat_request(redacted);
  for (const std::string& secret : {kToken, kKeyId, kStripe, kNpm, kValue}) {
    EXPECT_EQ(body.find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(boundary::scan_request(scanner, redacted).empty());
}

}  // namespace
}  // namespace tollgard::test
