#include "net/request_target.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tollgard::net {
namespace {

TEST(RequestTarget, SplitsPathAndQueryAtTheFirstQuestionMark) {
  struct Case {
    std::string_view target;
    std::string path;
    std::string query;
  };
  const Case cases[] = {
      {"/v1/chat/completions", "/v1/chat/completions", ""},
      {"/v1/models?limit=5", "/v1/models", "limit=5"},
      {"/a?b?c", "/a", "b?c"},
      {"/a?", "/a", ""},
      {"/", "/", ""},
      {"*", "*", ""},
  };
  for (const auto& c : cases) {
    Request request;
    set_target(request, c.target);
    EXPECT_EQ(request.path, c.path) << c.target;
    EXPECT_EQ(request.query, c.query) << c.target;
  }
}

TEST(RequestTarget, ReducesAnAbsoluteFormToItsOriginForm) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://host:8080/v1/models?x=1", "/v1/models?x=1"},
      {"https://host", "/"},
      {"http://host?x=1", "/"},
      {"/path://not-a-scheme", "/path://not-a-scheme"},
      {"/plain?q", "/plain?q"},
      {"*", "*"},
      {"", ""},
  };
  for (const auto& [target, origin] : cases) EXPECT_EQ(origin_form(target), origin) << target;
}

}  // namespace
}  // namespace tollgard::net
