#pragma once
// The completion token of every awaited operation whose failure is an expected outcome (a
// client going away, a deadline, a refused connection): the error comes back as the first
// element of a tuple instead of being thrown, so that it is handled as a value.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tollgard::net {

inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tollgard::net
