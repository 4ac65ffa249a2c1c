#pragma once
// Plain blocking sockets to loopback servers, for clients that speak bytes rather than a
// protocol library.
#include <cstdint>
#include <string_view>

namespace tollgard::test {

// A socket connected to 127.0.0.1:port; throws when it cannot connect. A receive buffer size
// other than 0 is set before connecting.
int connect_loopback(std::uint16_t port, int receive_buffer = 0);

// Sends every byte; false once the peer no longer takes them.
bool send_all(int fd, std::string_view bytes);

}  // namespace tollgard::test
