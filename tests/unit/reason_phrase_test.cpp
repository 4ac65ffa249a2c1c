#include "net/reason_phrase.hpp"

#include <gtest/gtest.h>

#include "net/response_framing.hpp"

namespace tollgard::net {
namespace {

TEST(ReasonPhrase, NamesStatusesForTheWireAndForLogs) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(413), "Payload Too Large");
  EXPECT_EQ(reason_phrase(502), "Bad Gateway");
  EXPECT_EQ(reason_phrase(299), "");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(ResponseFraming, DropsFramingHeadersAndValuesThatCouldSplitTheAnswer) {
  EXPECT_TRUE(is_sendable_header({"content-type", "application/json"}));
  EXPECT_TRUE(is_sendable_header({"x-ratelimit-remaining", "\t42"}));
  for (const Header& header : std::initializer_list<Header>{{"content-length", "3"},
                                                            {"transfer-encoding", "chunked"},
                                                            {"connection", "close"},
                                                            {"keep-alive", "5"},
                                                            {"upgrade", "h2c"},
                                                            {"x-a", "1\r\nset-cookie: evil"},
                                                            {"x-a", std::string("a\0b", 3)},
                                                            {"X-Upper", "1"},
                                                            {"bad name", "1"},
                                                            {"", "1"}}) {
    EXPECT_FALSE(is_sendable_header(header)) << header.name << ": " << header.value;
  }
  EXPECT_TRUE(status_has_no_body(204));
  EXPECT_TRUE(status_has_no_body(304));
  EXPECT_TRUE(status_has_no_body(101));
  EXPECT_FALSE(status_has_no_body(200));
  EXPECT_FALSE(status_has_no_body(404));
}

}  // namespace
}  // namespace tollgard::net
