// Client authentication and the client authorization, token and profile the chat flows share.
#include "server/auth.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "support/test_keys.hpp"

namespace tollgard::server {
namespace {

// These keys come from support/test_keys.hpp because the check after the run searches the
// transcripts for the keys listed there. A real key written as a literal here would escape that
// search.
const std::string kKeyA(test::keys::kClientKeyA);
const std::string kKeyB(test::keys::kClientKeyB);
const std::string kSpacedKey(test::keys::kSpacedClientKey);

config::ApiKeyProfile profile(std::string name, std::string key, bool skip = false) {
  config::ApiKeyProfile p;
  p.name = std::move(name);
  p.key = std::move(key);
  p.skip_intent_classification = skip;
  return p;
}

// "bob" and "bob-again" share one key but differ in the skip flag, so a lookup by that key shows
// which of the two was chosen. "spaced" has a key that begins with a blank.
config::Config with_profiles() {
  config::Config config;
  config.api_key_profiles = {profile("alice", kKeyA, true), profile("spaced", kSpacedKey),
                             profile("bob", kKeyB), profile("bob-again", kKeyB, true)};
  return config;
}

net::Headers authorization(std::string value) { return {{"authorization", std::move(value)}}; }

struct AuthCase {
  const char* name;
  net::Headers headers;
  bool accepted;
};

TEST(CheckAuth, AcceptsOnlyABearerTokenEqualToAConfiguredKey) {
  // Exactly one blank belongs to the scheme, and everything after it is the token, byte for byte.
  // "Bearer  " before key A therefore gives a token with a leading blank and fails, while the same
  // two blanks succeed for the spaced key, whose own first byte is the second blank.
  const AuthCase cases[] = {
      {"no header", {}, false},
      {"other headers only", {{"x-api-key", kKeyA}}, false},
      {"Bearer and key", authorization("Bearer " + kKeyA), true},
      {"bearer and key", authorization("bearer " + kKeyA), true},
      {"duplicated key", authorization("Bearer " + kKeyB), true},
      {"scheme in capitals", authorization("BEARER " + kKeyA), false},
      {"other scheme", authorization("Token " + kKeyA), false},
      {"two blanks: token starts with a blank", authorization("Bearer  " + kKeyA), false},
      {"two blanks match a key that starts with a blank", authorization("Bearer " + kSpacedKey),
       true},
      {"scheme alone", authorization("Bearer"), false},
      {"scheme and blank, empty token", authorization("Bearer "), false},
      {"empty value", authorization(""), false},
      {"unknown key", authorization("Bearer tk-no-such-key"), false},
      {"key prefix", authorization("Bearer " + kKeyA.substr(0, kKeyA.size() - 1)), false},
      {"key with extra byte", authorization("Bearer " + kKeyA + "b"), false},
      {"trailing blank is not trimmed", authorization("Bearer " + kKeyA + " "), false},
      {"profile name is not a key", authorization("Bearer alice"), false},
      {"tab before the key", authorization("Bearer\t" + kKeyA), false},
      {"byte above 0x7E", authorization("Bearer " + kKeyA + "\xc3\xa9"), false},
      {"control byte", authorization("Bearer " + kKeyA + std::string("\x01", 1)), false},
      {"only the first value counts",
       {{"authorization", "Bearer nope"}, {"authorization", "Bearer " + kKeyA}},
       false},
      {"first value valid", {{"authorization", "Bearer " + kKeyA}, {"authorization", "x"}}, true},
  };
  const config::Config config = with_profiles();
  for (const auto& c : cases) {
    const auto result = check_auth(c.headers, config);
    // Has to stop the test on a mismatch, because error() below may only be read from a refused
    // result.
    ASSERT_EQ(result.ok(), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(result.error().kind(), error::Error::Kind::Unauthorized) << c.name;
      // Every refusal carries the same text, so a client cannot tell a missing header from a wrong
      // key.
      EXPECT_EQ(result.error().display(), "Unauthorized: Invalid or missing API key") << c.name;
    }
    // authenticate must reach the same decision as check_auth for every row; a difference would
    // let one entry point accept what the other refuses.
    EXPECT_EQ(authenticate(c.headers, config).ok(), c.accepted) << c.name;
  }
}

TEST(CheckAuth, RefusalIsAnsweredWith401AndTheJsonError) {
  const auto result = check_auth({}, with_profiles());
  ASSERT_FALSE(result.ok());
  const net::Response response = error::to_response(result.error());
  EXPECT_EQ(response.status, 401u);
  // std::get throws if the body holds another alternative, so this also checks that the refusal is
  // a plain string body.
  EXPECT_EQ(
      std::get<std::string>(response.body),
      R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"}})");
}

// An empty profile list switches the check off altogether: even a header with bytes outside ASCII
// or with no value passes.
TEST(CheckAuth, WithoutProfilesEveryRequestPasses) {
  const config::Config config;
  for (const auto& headers : {net::Headers{}, authorization("garbage"),
                              authorization("Bearer \xff\xfe"), authorization("")}) {
    EXPECT_TRUE(check_auth(headers, config).ok());
  }
}

TEST(Authenticate, GivesTheIdentityTheChatFlowsUse) {
  const config::Config profiles = with_profiles();
  const config::Config no_profiles;
  const net::Headers bob_headers = authorization("bearer " + kKeyB);
  const auto bob = authenticate(bob_headers, profiles);
  ASSERT_TRUE(bob.ok());
  // The authorization keeps the scheme as the client wrote it, in lower case here, while the token
  // is the part after it.
  EXPECT_EQ(bob->authorization, "bearer " + kKeyB);
  EXPECT_EQ(bob->token, kKeyB);
  ASSERT_TRUE(bob->profile);
  EXPECT_EQ(bob->profile->name, "bob");  // the first of two profiles sharing the key
  EXPECT_FALSE(bob->profile->skip_intent_classification);

  // Without profiles nothing is checked, and a value without a token is still the client
  // authorization that the flows forward.
  const net::Headers capitals = authorization("BEARER " + kKeyA);
  const auto open = authenticate(capitals, no_profiles);
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open->authorization, "BEARER " + kKeyA);
  EXPECT_EQ(open->token, std::nullopt);
  EXPECT_EQ(open->profile.has_value(), false);

  const net::Headers accented = authorization("Bearer " + kKeyA + "\xc3\xa9");
  const auto unusable = authenticate(accented, no_profiles);
  ASSERT_TRUE(unusable.ok());
  // A value with a byte outside ASCII is treated as absent rather than as an error, so the request
  // still succeeds but has no client authorization to forward.
  EXPECT_EQ(unusable->authorization, std::nullopt);
}

TEST(ClientAuthorization, KeepsOnlyVisibleAsciiOrTab) {
  struct Case {
    net::Headers headers;
    std::optional<std::string_view> kept;
  };
  // An empty value is kept as an empty string, which is different from a missing header. DEL
  // (0x7F) is refused although it lies within ASCII, because it is not visible.
  const Case cases[] = {
      {{}, std::nullopt},
      {authorization("Basic a\tb ~"), "Basic a\tb ~"},
      {authorization(""), ""},
      {authorization("Bearer caf\xc3\xa9"), std::nullopt},
      {authorization("Bearer \x7f"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(client_authorization(c.headers), c.kept);
}

TEST(ClientToken, StripsExactlyTheTwoSchemeForms) {
  struct Case {
    std::optional<std::string_view> authorization;
    std::optional<std::string_view> token;
  };
  // Just the seven bytes of "Bearer " or "bearer " are removed. "Bearer  abc" thus keeps a leading
  // blank, "Bearer " gives an empty token, and "Bearer" without the blank gives none at all.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"Bearer  abc", " abc"},
      {"Bearer ", ""},
      {"Bearer", std::nullopt},
      {"BEARER abc", std::nullopt},
      {"BeArer abc", std::nullopt},
      {"Basic abc", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_token(c.authorization), c.token) << c.authorization.value_or("(absent)");
  }
}

// The lookup returns the first profile in the list whose key matches, so the order in the
// configuration decides between "bob" and "bob-again".
TEST(FindProfile, FirstMatchingProfileInConfigurationOrder) {
  const config::Config config = with_profiles();
  const auto bob = find_profile(config, kKeyB);
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->name, "bob");
  EXPECT_FALSE(bob->skip_intent_classification);

  const auto alice = find_profile(config, kKeyA);
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->name, "alice");
  EXPECT_TRUE(alice->skip_intent_classification);

  EXPECT_FALSE(find_profile(config, std::nullopt));
  std::string upper = kKeyA;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold. The changed key must find nothing, since keys are compared with regard to
  // case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(find_profile(config, upper));
  EXPECT_FALSE(find_profile(config, ""));
  const config::Config no_profiles;
  EXPECT_FALSE(find_profile(no_profiles, kKeyA));
}

TEST(KeysEqual, ComparesEveryByte) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // The rows differ in the last byte, in the first byte or only in length. The row with an
  // embedded zero byte gives its lengths explicitly, because a view built from the bare literal
  // would end after "a" and hide the difference behind the zero.
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "xbc", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {std::string_view("a\0c", 3), std::string_view("a\0d", 3), false},
      {"\x80", "\x00", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace tollgard::server
