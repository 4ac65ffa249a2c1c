// The gateway's listener start-up: the start-up line comes first, and a bind failure is
// reported with the system's error.
#include "server/serve.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "net/http_server.hpp"
#include "util/log.hpp"

namespace tollgard::server {
namespace {

// An HttpServer takes a port and stays alive for the whole test, so serve() on that same port has
// to fail at bind and return. A log observer collects what is written meanwhile.
TEST(Serve, LogsTheStartUpLineThenReportsAnAddressInUse) {
  net::HttpServer occupant(
      {}, [](net::Request) -> net::awaitable<net::Response> { co_return net::Response{}; });
  ASSERT_TRUE(occupant.start().ok());

  std::mutex mutex;
  std::vector<std::string> lines;
  // Only info records of the server target are kept, so the exact comparison at the end is not
  // disturbed by other levels or targets.
  log::set_observer([&](std::string_view target, log::Level level, std::string_view message) {
    std::lock_guard lock(mutex);
    if (target == log::kServerTarget && level == log::Level::info) lines.emplace_back(message);
  });
  const auto address = parse_bind_address("127.0.0.1:" + std::to_string(occupant.port()));
  ASSERT_TRUE(address.ok());
  const auto served = serve(
      *address, [](net::Request) -> net::awaitable<net::Response> { co_return net::Response{}; });
  // The observer refers to local variables, so it is removed before ASSERT_FALSE, which leaves the
  // test at once when it fails.
  log::set_observer({});

  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().kind, ServeError::Kind::bind);
  EXPECT_EQ(served.error().code, std::errc::address_in_use);
  EXPECT_EQ(served.error().message(), std::make_error_code(std::errc::address_in_use).message());
  EXPECT_EQ(lines,
            std::vector<std::string>{"Starting TOLLGARD proxy server on " + address->to_string()});
}

}  // namespace
}  // namespace tollgard::server
