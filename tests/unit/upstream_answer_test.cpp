/*
 * Checks that is_followed_redirect wants both a status from 300 to 399 and a location header, by
 * taking away one condition at a time.
 */
#include "net/upstream_answer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace tollgard::net {
namespace {

TEST(UpstreamAnswer, FollowedRedirectIsA3xxWithALocation) {
  const Headers with_location = {{"location", "/elsewhere"}};
  const Headers without = {{"content-type", "text/plain"}};
  // 300 and 399 are the ends of the accepted range; 200, 201 and 400 are refused although they
  // carry a location.
  const std::tuple<unsigned, const Headers*, bool> cases[] = {
      {301, &with_location, true},  {302, &with_location, true},  {307, &with_location, true},
      {300, &with_location, true},  {399, &with_location, true},  {304, &without, false},
      {302, &without, false},       {200, &with_location, false}, {201, &with_location, false},
      {400, &with_location, false},
  };
  for (const auto& [status, headers, followed] : cases) {
    EXPECT_EQ(is_followed_redirect(status, *headers), followed) << status;
  }
}

}  // namespace
}  // namespace tollgard::net
