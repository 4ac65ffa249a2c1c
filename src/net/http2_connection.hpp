#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "net/connection_config.hpp"
#include "net/connection_limit.hpp"

namespace tollgard::net {

// Serves an HTTP/2 connection whose client started with the connection preface; `received`
// holds the bytes already read (the preface, perhaps more). Streams are served
// concurrently on the connection's executor. The slot is given back when the socket closes,
// which may be after this returns (the writer still sends the last frames).
awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                            std::shared_ptr<const ConnectionConfig> config,
                            ConnectionLimit::Slot slot, std::size_t worker);

}  // namespace tollgard::net
