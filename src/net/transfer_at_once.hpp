#pragma once
// A completion condition for asio::async_write that offers the kernel everything still to be
// written in each call. Asio's default (transfer_all) hands over at most 64 KiB per call, so a
// 500 KB body went upstream in eight sendmsg calls where one usually suffices: the kernel
// takes what its send buffer holds and says how much.
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <limits>

namespace tollgard::net {

struct TransferAtOnce {
  std::size_t operator()(const boost::system::error_code& error, std::size_t /*written*/) const {
    return error ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

}  // namespace tollgard::net
