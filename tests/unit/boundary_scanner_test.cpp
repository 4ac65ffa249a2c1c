// The scanner's settings (allow, allow_patterns, custom_rules), its compile errors, how
// overlapping matches merge, and inputs that are large or not UTF-8.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "boundary/secret_rules.hpp"
#include "boundary/secret_scanner.hpp"
#include "support/secret_scanner.hpp"

namespace tollgard::test {
namespace {

using boundary::CustomRule;
using boundary::Finding;
using boundary::ScannerError;
using boundary::ScannerSettings;
using boundary::SecretScanner;

constexpr std::string_view kGithubToken = "ghp_MUjKKi99iItsIW25ySnib2yQAIdoy8s68RJf";
constexpr std::string_view kOtherGithubToken = "ghp_x8Lq2ZvK0pT7mWc3RbN5yH1sJd9fGa4eUo6i";

SecretScanner compile(const ScannerSettings& settings) {
  auto scanner = SecretScanner::compile(settings);
  if (!scanner) throw std::runtime_error(scanner.error().display());
  return std::move(scanner).value();
}

// A project's settings: its documented test key allowed, its fixture keys allowed by
// pattern, a local database's URL allowed, and two credential formats of its own.
const SecretScanner& configured_scanner() {
  static const SecretScanner scanner = compile(
      ScannerSettings{{"AKIAIOSFODNN7EXAMPLE"},
                      {R"(sk_live_0000[A-Za-z0-9]{20})", R"(postgres://app:[^@\s]+@localhost)"},
                      {CustomRule{"acme-deploy-key", R"(acme_[0-9a-f]{32})"},
                       CustomRule{"acme-session", R"(ACMESESS-[A-Z]{12})"}}});
  return scanner;
}

struct Expected {
  std::string_view rule;
  std::string_view secret;
};

// The findings of `text` must be exactly `expected`, each at the first place its secret
// occurs after the previous one.
void expect_findings(const SecretScanner& scanner, std::string_view text,
                     std::vector<Expected> expected) {
  SCOPED_TRACE(text.substr(0, 200));
  const auto findings = scanner.scan(text);
  ASSERT_EQ(findings.size(), expected.size());
  std::size_t from = 0;
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const std::size_t start = text.find(expected[i].secret, from);
    ASSERT_NE(start, std::string_view::npos);
    EXPECT_EQ(scanner.rule_id(findings[i].rule), expected[i].rule);
    EXPECT_EQ(findings[i].start, start);
    EXPECT_EQ(findings[i].end, start + expected[i].secret.size());
    from = findings[i].end;
  }
}

// The build compiles the built-in rules ahead of time for its own machine; a scanner with
// only them loads that database, and finds exactly what the rules compiled at start-up find.
TEST(BoundaryScanner, TheBuildsDatabaseFindsWhatTheRulesCompiledAtStartUpFind) {
  const SecretScanner precompiled = compile({});
  // An allow pattern that matches nothing makes the scanner compile every expression itself.
  const SecretScanner compiled = compile(ScannerSettings{{}, {"no-such-text-in-this-test"}, {}});
  EXPECT_TRUE(precompiled.precompiled());
  EXPECT_FALSE(compiled.precompiled());
  std::string text = "# deploy notes\n";
  for (const boundary::SecretRule& rule : boundary::builtin_rules()) {
    text += std::string(rule.sample) + "\nnext: line " + std::string(rule.id) + "\n";
  }
  const auto expected = compiled.scan(text);
  EXPECT_EQ(expected.size(), boundary::builtin_rules().size());
  EXPECT_EQ(precompiled.scan(text), expected);
}

// Hyperscan reads past the end of a text with some of its engines; a text that ends right
// before an unreadable page must scan without a fault. The bytes are an input on which the
// redaction fuzz target crashed; every piece of them is placed at the end of a readable page.
TEST(BoundaryScanner, TextsEndingAtAPageBoundaryScanWithoutReadingPastThem) {
  const std::string input = std::string(
      "\334\203\035\334\203\035\000 a\000\000:\334\204\"xV\"\000 a\000\000:\334\204\"xV\"to", 32);
  const long page = ::sysconf(_SC_PAGESIZE);
  void* mapped = ::mmap(nullptr, 2 * static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  char* const region = static_cast<char*>(mapped);
  ASSERT_EQ(::mprotect(region + page, static_cast<std::size_t>(page), PROT_NONE), 0);
  for (const SecretScanner* scanner : {&configured_scanner(), &default_secret_scanner()}) {
    for (std::size_t from = 0; from < input.size(); ++from) {
      for (std::size_t size = 1; from + size <= input.size(); ++size) {
        char* const start = region + page - static_cast<long>(size);
        std::memcpy(start, input.data() + from, size);
        EXPECT_TRUE(scanner->scan(std::string_view(start, size)).empty());
      }
    }
  }
  ::munmap(mapped, 2 * static_cast<std::size_t>(page));
}

TEST(BoundaryScanner, AllowedLiteralsAndPatternsAreNeverFindings) {
  const std::string fixture = "sk_live_0000OhNHfmGquGfzcvodGKXA";
  const std::string live = "sk_live_OhNHfmGquGfzcvodGKXAiqsD65LN";
  const std::string local = "Zx81mQkT0wVn";
  const std::string password = "Pq72nLwR5xCv";
  const std::string text = "key AKIAIOSFODNN7EXAMPLE\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\n" +
                           fixture + "\n" + live + "\npostgres://app:" + local +
                           "@localhost/db\npostgres://app:" + password + "@db.internal/db\n";
  // Without the settings, every one of them is a finding.
  expect_findings(default_secret_scanner(), text,
                  {{"aws-access-key-id", "AKIAIOSFODNN7EXAMPLE"},
                   {"aws-access-key-id", "AKIAIOSFODNN7EXAMPLE"},
                   {"stripe-live-secret-key", fixture},
                   {"stripe-live-secret-key", live},
                   {"url-password", local},
                   {"url-password", password}});
  expect_findings(configured_scanner(), text,
                  {{"stripe-live-secret-key", live}, {"url-password", password}});
  // Only the literal is allowed, not a key that starts like it.
  expect_findings(configured_scanner(), "AKIAIOSFODNN7EXAMPLF",
                  {{"aws-access-key-id", "AKIAIOSFODNN7EXAMPLF"}});
  // A secret is allowed inside one match of a pattern, not across two that touch; and an
  // allowed match that reaches into a finding allows nothing, for redacting that finding
  // would undo the match.
  expect_findings(
      configured_scanner(), fixture + fixture + " " + fixture + "x",
      {{"stripe-live-secret-key", fixture + fixture}, {"stripe-live-secret-key", fixture + "x"}});
}

TEST(BoundaryScanner, CustomRulesAreFoundAfterTheBuiltInOnes) {
  const auto& scanner = configured_scanner();
  ASSERT_EQ(scanner.rule_count(), default_secret_scanner().rule_count() + 2);
  EXPECT_EQ(scanner.rule_id(static_cast<std::uint32_t>(scanner.rule_count() - 2)),
            "acme-deploy-key");
  EXPECT_EQ(scanner.rule_id(static_cast<std::uint32_t>(scanner.rule_count() - 1)), "acme-session");
  expect_findings(scanner,
                  "deploy with acme_0f3a9c2e7b1d4f6a8c0e2b4d6f8a1c3e; cookie "
                  "ACMESESS-QWERTYUIOPAS.",
                  {{"acme-deploy-key", "acme_0f3a9c2e7b1d4f6a8c0e2b4d6f8a1c3e"},
                   {"acme-session", "ACMESESS-QWERTYUIOPAS"}});
  expect_findings(default_secret_scanner(), "acme_0f3a9c2e7b1d4f6a8c0e2b4d6f8a1c3e", {});
}

// A custom rule or allow pattern that cannot be used is an error naming the entry, so that
// the configuration can point at its line; the built-in rules always compile.
TEST(BoundaryScanner, UnusableEntriesAreErrorsNamingTheEntry) {
  struct Case {
    ScannerSettings settings;
    ScannerError::Entry entry;
    std::size_t index;
    std::string_view display_prefix;
  };
  const CustomRule good{"acme", "acme_[0-9a-f]{32}"};
  const Case cases[] = {
      {{{}, {}, {good, CustomRule{"broken", "acme_[0-9"}}},
       ScannerError::Entry::custom_rule,
       1,
       "custom_rules[1]: "},
      {{{}, {"ok_[a-z]+", "(?<=x)y"}, {good}},
       ScannerError::Entry::allow_pattern,
       1,
       "allow_patterns[1]: "},
      {{{}, {}, {CustomRule{"anything", "x*"}}}, ScannerError::Entry::custom_rule, 0, ""},
      {{{}, {}, {good, CustomRule{"github-classic-token", "ghz_[a-z]{8}"}}},
       ScannerError::Entry::custom_rule,
       1,
       ""},
      {{{}, {}, {good, CustomRule{"acme", "acme2_[a-z]{8}"}}},
       ScannerError::Entry::custom_rule,
       1,
       ""},
      {{{}, {}, {CustomRule{"has space", "x[0-9]{8}"}}}, ScannerError::Entry::custom_rule, 0, ""},
      {{{}, {}, {CustomRule{"", "x[0-9]{8}"}}}, ScannerError::Entry::custom_rule, 0, ""},
  };
  for (const Case& c : cases) {
    const auto scanner = SecretScanner::compile(c.settings);
    ASSERT_FALSE(scanner.ok()) << c.index;
    EXPECT_EQ(scanner.error().entry, c.entry);
    EXPECT_EQ(scanner.error().index, c.index);
    EXPECT_FALSE(scanner.error().message.empty());
    if (!c.display_prefix.empty()) {
      EXPECT_TRUE(scanner.error().display().starts_with(c.display_prefix))
          << scanner.error().display();
    }
  }
}

// Overlapping matches become one finding over their union, named after the first match that
// passes its check; matches that only touch stay apart.
TEST(BoundaryScanner, OverlappingMatchesMergeIntoTheirUnion) {
  const std::string token(kGithubToken);
  const std::string other(kOtherGithubToken);
  // The assignment's value fails its own check (a placeholder word), but it holds a token:
  // the whole value is redacted, under the token's rule.
  expect_findings(default_secret_scanner(), "password=example-" + token + "\n",
                  {{"github-classic-token", "example-" + token}});
  // A value that passes holds the token too: it starts first, so it names the finding.
  expect_findings(default_secret_scanner(), "password=Xk29vQpLm3" + token + "\n",
                  {{"generic-password", "Xk29vQpLm3" + token}});
  expect_findings(default_secret_scanner(), token + other,
                  {{"github-classic-token", token}, {"github-classic-token", other}});
  // A value whose key is the end of another secret: redacting that secret would uncover the
  // later key inside the value, so the value is redacted too, whatever its own check says.
  const std::string stripe = "sk_live_CQGp9jE8HhPpYnzBoNs0ASPEsecret";
  expect_findings(
      default_secret_scanner(), stripe + ":example-secret:Xk29vQpLm3TzR8wY\n",
      {{"stripe-live-secret-key", stripe}, {"generic-secret", "example-secret:Xk29vQpLm3TzR8wY"}});
  // A URL password that is a token.
  expect_findings(default_secret_scanner(), "https://oauth2:" + token + "@gitlab.example.com/org/r",
                  {{"github-classic-token", token}});
}

TEST(BoundaryScanner, LargeAndRepetitiveTextsScanWhole) {
  const std::size_t size = 2 << 20;
  expect_findings(default_secret_scanner(), std::string(size, 'a'), {});
  expect_findings(default_secret_scanner(), std::string(size, '='), {});
  std::string keys;
  while (keys.size() < size) keys += "password=";
  expect_findings(default_secret_scanner(), keys, {});
  // One secret value of megabytes is one finding.
  std::string value;
  for (std::uint32_t seed = 7; value.size() < size;) {
    seed = seed * 1664525u + 1013904223u;
    value += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[seed >> 26];
  }
  expect_findings(default_secret_scanner(), "secret_key = " + value + "\n",
                  {{"generic-secret", value}});
  // Overlapping key ids one after another make one finding.
  std::string ids;
  while (ids.size() < size) ids += "AKIA";
  const auto findings = default_secret_scanner().scan(ids);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].start, 0u);
  EXPECT_EQ(findings[0].end, ids.size());
}

// Bytes that are not UTF-8 neither stop the scan nor hide a secret next to them.
TEST(BoundaryScanner, InvalidUtf8AroundSecretsHidesNothing) {
  const std::string token(kGithubToken);
  expect_findings(default_secret_scanner(), "\xff\xfe" + token + "\xc3",
                  {{"github-classic-token", token}});
  expect_findings(default_secret_scanner(), "\xed\xa0\x80 token: " + token + "\x80\xbf\n",
                  {{"github-classic-token", token}});
  const std::string key =
      "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----";
  expect_findings(default_secret_scanner(), "\xc0\xaf" + key + "\xf5\n",
                  {{"private-key-block", key}});
}

}  // namespace
}  // namespace tollgard::test
