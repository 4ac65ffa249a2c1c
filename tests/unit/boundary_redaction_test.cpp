// Placeholders for secrets: numbered per request in order of first appearance, the same
// secret always the same placeholder, every other byte kept.
#include <gtest/gtest.h>

#include <string>

#include "boundary/redaction.hpp"
#include "boundary/secret_scanner.hpp"
#include "support/secret_scanner.hpp"

namespace tollgard::test {
namespace {

using boundary::PlaceholderNumbering;
using boundary::SecretScanner;

std::string redact(std::string_view text, PlaceholderNumbering& numbering) {
  const auto& scanner = default_secret_scanner();
  return boundary::redact_text(text, scanner.scan(text), scanner, numbering);
}

constexpr std::string_view kToken = "ghp_MUjKKi99iItsIW25ySnib2yQAIdoy8s68RJf";
constexpr std::string_view kKeyId = "AKIAGWXOPSSGUU443ITR";
constexpr std::string_view kValue = "Xk29vQpLm3TzR8wYb4Nc";

TEST(BoundaryRedaction, NumbersDistinctSecretsInOrderOfFirstAppearance) {
  const std::string text = "a " + std::string(kToken) + " b " + std::string(kKeyId) + "\nc " +
                           std::string(kToken) + "\xff d\n";
  PlaceholderNumbering numbering;
  EXPECT_EQ(redact(text, numbering),
            "a [REDACTED:github-classic-token:1] b [REDACTED:aws-access-key-id:2]\n"
            "c [REDACTED:github-classic-token:1]\xff d\n");
  EXPECT_EQ(numbering.size(), 2u);
  // The numbering goes on across the texts of one request.
  EXPECT_EQ(redact("api_key=" + std::string(kValue) + " then " + std::string(kKeyId), numbering),
            "api_key=[REDACTED:generic-api-key:3] then [REDACTED:aws-access-key-id:2]");
}

// The same secret found by another rule keeps the placeholder of its first appearance.
TEST(BoundaryRedaction, SameSecretKeepsItsFirstPlaceholder) {
  PlaceholderNumbering numbering;
  EXPECT_EQ(redact("token: " + std::string(kValue) + "\nAPI_KEY=" + std::string(kValue), numbering),
            "token: [REDACTED:generic-token:1]\nAPI_KEY=[REDACTED:generic-token:1]");
}

TEST(BoundaryRedaction, TextWithoutFindingsIsKeptWhole) {
  PlaceholderNumbering numbering;
  const std::string text = "nothing secret here: password = changeme, \x80\x81 and more";
  EXPECT_EQ(redact(text, numbering), text);
  EXPECT_EQ(redact("", numbering), "");
  EXPECT_EQ(numbering.size(), 0u);
}

// What redaction leaves holds no match of any rule: placeholders stop every value class,
// and a value that held a secret is replaced whole.
TEST(BoundaryRedaction, RedactedTextHasNothingLeftToFind) {
  const std::string texts[] = {
      "password=example-" + std::string(kToken) + "tail",
      "DB_URL=postgres://app:" + std::string(kValue) + "@db/x password: " + std::string(kValue),
      std::string(kToken) + std::string(kToken) + std::string(kKeyId),
      "-----BEGIN RSA PRIVATE KEY-----\nK/mk9YoB2D1LGRlAwOCk/MT6SkUY7XG1\n-----END RSA PRIVATE "
      "KEY-----\nsecret_key = '" +
          std::string(kValue) + "'",
  };
  for (const std::string& text : texts) {
    PlaceholderNumbering numbering;
    const std::string redacted = redact(text, numbering);
    EXPECT_NE(redacted, text);
    EXPECT_TRUE(default_secret_scanner().scan(redacted).empty()) << redacted;
  }
}

}  // namespace
}  // namespace tollgard::test
