// Which requests certainly go without a proxy, and so may take the pooled path.
#include "net/proxy_environment.hpp"

#include <gtest/gtest.h>

namespace tollgard::net {
namespace {

TEST(ProxyEnvironment, DirectOnlyWhereLibcurlWouldNotUseTheProxyEither) {
  struct Case {
    std::string no_proxy;
    std::string host;
    bool direct;
  };
  const Case cases[] = {
      {"", "api.example.com", false},
      {"*", "api.example.com", true},
      {"example.com", "example.com", true},
      {"example.com", "API.Example.COM", true},
      {".example.com", "api.example.com", true},
      {"example.com.", "api.example.com", true},
      {"example.com", "nonexample.com", false},
      {"api.example.com", "example.com", false},
      {"localhost, 127.0.0.1", "127.0.0.1", true},
      {"localhost,127.0.0.1", "localhost", true},
      {"localhost 127.0.0.1", "127.0.0.1", true},
      // Addresses are compared as addresses by libcurl: a suffix is no match, and ranges are
      // left to libcurl.
      {"0.0.1", "127.0.0.1", false},
      {"127.0.0.0/8", "127.0.0.1", false},
      {"::1", "[::1]", true},
      {"*.example.com", "api.example.com", false},
  };
  for (const bool is_http : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE("no_proxy=\"" + c.no_proxy + "\" host=" + c.host +
                   (is_http ? " http" : " https"));
      ProxyEnvironment environment;
      (is_http ? environment.http_proxy : environment.https_proxy) = true;
      environment.no_proxy = c.no_proxy;
      EXPECT_EQ(environment.is_direct(c.host, is_http), c.direct);
    }
  }
}

// A proxy set for one scheme leaves the other direct.
TEST(ProxyEnvironment, EachSchemeHasItsOwnProxy) {
  ProxyEnvironment environment;
  environment.no_proxy = "other.example";
  EXPECT_TRUE(environment.is_direct("api.example.com", true));
  EXPECT_TRUE(environment.is_direct("api.example.com", false));
  environment.https_proxy = true;
  EXPECT_TRUE(environment.is_direct("api.example.com", true));
  EXPECT_FALSE(environment.is_direct("api.example.com", false));
  environment = ProxyEnvironment{};
  environment.http_proxy = true;
  EXPECT_FALSE(environment.is_direct("api.example.com", true));
  EXPECT_TRUE(environment.is_direct("api.example.com", false));
}

}  // namespace
}  // namespace tollgard::net
