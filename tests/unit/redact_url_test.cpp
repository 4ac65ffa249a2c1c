#include "net/redact_url.hpp"

#include <gtest/gtest.h>

namespace tollgard::net {
namespace {

TEST(RedactUrl, HidesOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:secret@api.example.com/v1", "https://user:***@api.example.com/v1"},
      {"http://:secret@127.0.0.1:8080/v1", "http://:***@127.0.0.1:8080/v1"},
      {"http://user:p@ss:w@host/x", "http://user:***@host/x"},
      {"http://user@host/x", "http://user@host/x"},
      {"http://host:8080/v1?key=a@b", "http://host:8080/v1?key=a@b"},
      {"http://host/path:with@colon", "http://host/path:with@colon"},
      {"http://u:s@host", "http://u:***@host"},
      {"/api/tags", "/api/tags"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redact_url(url), shown) << url;
}

}  // namespace
}  // namespace tollgard::net
