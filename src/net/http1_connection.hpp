#pragma once
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>

#include "net/connection_config.hpp"
#include "net/timed_socket.hpp"

namespace tollgard::net {

// Serves HTTP/1.1 requests one after another on a connection until the client closes it,
// a deadline passes, or an answer requires closing; then closes the connection. `buffer`
// holds bytes already read. The caller owns all three and keeps them until this completes.
// `worker` is the index of the worker thread the connection runs on (Request::worker).
awaitable<void> serve_http1(TimedSocket& stream, boost::beast::flat_buffer& buffer,
                            const ConnectionConfig& config, std::size_t worker);

}  // namespace tollgard::net
