#pragma once
// An upstream body read ahead to judge it before it is relayed: its first chunks, and a body that
// gives them again, as they came, followed by the rest.
#include <cstddef>
#include <string>

#include "net/http_client.hpp"

namespace tollgard::server::chat {

struct PeekedBody {
  std::string bytes;        // what was read ahead
  net::ResponseBody whole;  // the body from its start: those bytes again, then the rest
};

// Reads chunks until the body ends, fails, or `limit` bytes are in. A failure is not lost: the
// whole body ends with it after the bytes read.
net::awaitable<PeekedBody> peek_body(net::ResponseBody body, std::size_t limit);

}  // namespace tollgard::server::chat
