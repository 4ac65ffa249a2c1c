#include "util/authority.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tollgard {
namespace {

TEST(Authority, HostAndPortAsHttpWritesThem) {
  const struct {
    const char* text;
    std::optional<std::string> host;  // absent: refused
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"localhost", "localhost", std::nullopt},
      {"localhost:8080", "localhost", 8080},
      {"127.0.0.1:1", "127.0.0.1", 1},
      {"my-host.example_1~x", "my-host.example_1~x", std::nullopt},
      {"[::1]", "[::1]", std::nullopt},
      {"[::1]:8080", "[::1]", 8080},
      {"[::ffff:127.0.0.1]:65535", "[::ffff:127.0.0.1]", 65535},
      {"localhost:65536", std::nullopt, std::nullopt},
      {"localhost:", std::nullopt, std::nullopt},
      {"localhost:80a", std::nullopt, std::nullopt},
      {"localhost:000080", std::nullopt, std::nullopt},
      {":8080", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"::1", std::nullopt, std::nullopt},  // its last group would read as a port
      {"[::1", std::nullopt, std::nullopt},
      {"[::1]x", std::nullopt, std::nullopt},
      {"[::1]:", std::nullopt, std::nullopt},
      {"[localhost]", std::nullopt, std::nullopt},
      {"local host", std::nullopt, std::nullopt},
      {"user@localhost", std::nullopt, std::nullopt},
      {"localhost/x", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_authority(c.text);
    ASSERT_EQ(parsed.has_value(), c.host.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, *c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

TEST(Authority, HostsCompareWithoutCaseAndIpv6ByValue) {
  EXPECT_TRUE(same_host("LocalHost", "localhost"));
  EXPECT_TRUE(same_host("[::1]", "[0:0:0:0:0:0:0:1]"));
  EXPECT_TRUE(same_host("[::FFFF:7f00:1]", "[::ffff:127.0.0.1]"));
  EXPECT_FALSE(same_host("[::1]", "[::2]"));
  EXPECT_FALSE(same_host("localhost", "localhost."));
  EXPECT_FALSE(same_host("127.0.0.1", "[::ffff:127.0.0.1]"));
}

TEST(Authority, OriginsAreSchemeHostAndPortWithNothingAfter) {
  for (const char* text : {"http://localhost:3000", "https://app.example", "HTTP://[::1]:8080",
                           "chrome-extension://abcdef", "vscode-webview://x1"}) {
    EXPECT_TRUE(parse_origin(text)) << text;
  }
  for (const char* text : {"null", "http://localhost:3000/", "http://localhost/path", "localhost",
                           "://localhost", "1http://x", "http://", "http://a:b", "*"}) {
    EXPECT_FALSE(parse_origin(text)) << text;
  }
  const auto origin = [](const char* text) { return *parse_origin(text); };
  EXPECT_TRUE(same_origin(origin("http://localhost:3000"), origin("HTTP://LOCALHOST:3000")));
  EXPECT_TRUE(same_origin(origin("http://[::1]:3000"), origin("http://[0::1]:3000")));
  EXPECT_FALSE(same_origin(origin("http://localhost:3000"), origin("https://localhost:3000")));
  EXPECT_FALSE(same_origin(origin("http://localhost:3000"), origin("http://localhost:3001")));
  // A browser leaves a default port out; an entry that writes it matches only a sender that does.
  EXPECT_FALSE(same_origin(origin("https://app.example"), origin("https://app.example:443")));
}

}  // namespace
}  // namespace tollgard
