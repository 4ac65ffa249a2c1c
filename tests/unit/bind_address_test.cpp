#include "server/bind_address.hpp"

#include <gtest/gtest.h>

namespace tollgard::server {
namespace {

TEST(BindAddress, AcceptsNumericAddressesWithPorts) {
  struct Case {
    const char* text;
    const char* ip;
    std::uint16_t port;
    bool ipv6;
    const char* shown;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080, false, "127.0.0.1:8080"},
      {"0.0.0.0:8080", "0.0.0.0", 8080, false, "0.0.0.0:8080"},
      {"[::]:8080", "::", 8080, true, "[::]:8080"},
      {"[::1]:0", "::1", 0, true, "[::1]:0"},
      {"[0:0:0:0:0:0:0:1]:65535", "::1", 65535, true, "[::1]:65535"},
      {"[::ffff:10.0.0.1]:443", "::ffff:10.0.0.1", 443, true, "[::ffff:10.0.0.1]:443"},
      {"255.255.255.255:1", "255.255.255.255", 1, false, "255.255.255.255:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_bind_address(c.text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->ip, c.ip);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->ipv6, c.ipv6);
    EXPECT_EQ(parsed->to_string(), c.shown);
  }
}

TEST(BindAddress, RefusesHostNamesAndMalformedText) {
  for (const char* text :
       {"localhost:8080", "example.com:80", "127.0.0.1",     "127.0.0.1:",      "127.0.0.1:65536",
        "127.0.0.1:-1",   "127.0.0.1:+80",  "127.0.0.1:80x", "127.0.0.1:8080 ", " 127.0.0.1:8080",
        "::1:8080",       "[::1]8080",      "[::1]:",        "[localhost]:80",  "[127.0.0.1]:80",
        "1.2.3:80",       "01.2.3.4:80",    "256.0.0.1:80",  ":8080",           ""}) {
    SCOPED_TRACE(text);
    const auto parsed = parse_bind_address(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().kind, config::ConfigError::Kind::Validation);
    EXPECT_EQ(parsed.error().detail, "Invalid bind address: invalid socket address syntax");
  }
}

}  // namespace
}  // namespace tollgard::server
