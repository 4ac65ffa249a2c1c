/*
 * Tabulates when an outgoing request sends its body: HEAD never does, even with one set, GET does
 * only when it is not empty, and POST, PUT and DELETE do even when it is empty.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "net/http_client.hpp"

namespace tollgard::net {
namespace {

TEST(OutboundRequest, SendsItsBodyUnlessGetWithoutOneOrHead) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"GET", "", false}, {"GET", "x", true},   {"HEAD", "", false}, {"HEAD", "x", false},
      {"POST", "", true}, {"POST", "{}", true}, {"PUT", "", true},   {"DELETE", "", true},
  };
  for (const auto& [method, body, sends] : cases) {
    OutboundRequest request;
    request.method = method;
    request.body = body;
    EXPECT_EQ(request.sends_body(), sends) << method << " with " << body.size() << " bytes";
  }
}

}  // namespace
}  // namespace tollgard::net
