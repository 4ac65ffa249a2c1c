#pragma once
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>

#include "net/connection_config.hpp"
#include "net/timed_socket.hpp"

namespace tollgard::net {

// How serve_http1 left its connection.
enum class Http1End {
  closed,  // the client closed it, a deadline passed, or an answer required closing
  idle,    // open, waiting for the client's next request, of which nothing has been read
};

// Serves HTTP/1.1 requests one after another on a connection until it closes, or until the
// client has sent nothing more by the time the previous answer is written and the worker's
// other ready work has run. An idle connection is left open, its deadline set to the idle
// time limit, so that the caller can wait for the next request without holding this
// coroutine (an idle keep-alive connection then costs a few hundred bytes rather than
// kilobytes of coroutine frames) and call this again when bytes arrive. `buffer` holds bytes
// already read; the socket is in non-blocking mode (reads and writes are tried at once before
// any wait). The caller owns all three and keeps them until this completes. `worker` is
// the index of the worker thread the connection runs on (Request::worker).
awaitable<Http1End> serve_http1(TimedSocket& stream, boost::beast::flat_buffer& buffer,
                                const ConnectionConfig& config, std::size_t worker);

}  // namespace tollgard::net
