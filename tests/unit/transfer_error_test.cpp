#include "net/transfer_error.hpp"

#include <gtest/gtest.h>

namespace tollgard::net {
namespace {

TEST(TransferError, MessageFollowsTheKindAndHidesThePassword) {
  using Kind = HttpError::Kind;
  const std::pair<Kind, std::string> cases[] = {
      {Kind::body, "error reading response body for url (http://u:***@host/v1)"},
      {Kind::decode, "error decoding response body for url (http://u:***@host/v1)"},
      {Kind::connect, "error sending request for url (http://u:***@host/v1)"},
      {Kind::request, "error sending request for url (http://u:***@host/v1)"},
      {Kind::timeout, "error sending request for url (http://u:***@host/v1)"},
      {Kind::redirect, "error sending request for url (http://u:***@host/v1)"},
  };
  for (const auto& [kind, message] : cases) {
    for (const bool timeout : {false, true}) {
      const HttpError error = transfer_error(kind, "http://u:secret@host/v1", timeout);
      EXPECT_EQ(error.kind, kind);
      EXPECT_EQ(error.message, message);
      EXPECT_EQ(error.is_connect(), kind == Kind::connect) << to_string(kind);
      EXPECT_EQ(error.is_timeout(), timeout);
      EXPECT_TRUE(error.causes.empty());
    }
  }
}

}  // namespace
}  // namespace tollgard::net
