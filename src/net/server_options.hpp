#pragma once
// Settings of the inbound HTTP server. Every limit and deadline is named here so that
// each one is visible, documented and testable.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tollgard::net {

struct ServerOptions {
  // Numeric IPv4 or IPv6 address to listen on; port 0 lets the system choose.
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  // Worker threads, each with its own event loop; 0 means one per processor.
  unsigned workers = 0;

  // Largest request head (request line and header fields) in bytes; a larger head is
  // answered 431 (HTTP/1.1) or resets the stream (HTTP/2).
  std::size_t header_limit = 16 * 1024;
  // Largest request body in bytes. A longer body is not kept: the request reaches the
  // handler with body_too_large set, and an HTTP/1.1 connection is closed after the answer.
  std::size_t body_limit = 2097152;
  // Concurrent streams one HTTP/2 client may open.
  std::uint32_t max_concurrent_streams = 128;
  // Open connections, all protocols together. At the limit the server stops accepting until
  // a connection closes; clients beyond it wait in the kernel's listen backlog. An idle
  // connection costs about 4 KiB, so the default bounds idle connections to about 200 MiB.
  std::size_t max_connections = 50000;

  // An open connection with no request in progress is closed after this long.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  // A request head must arrive completely within this time of its first byte.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  // A request body must arrive completely within this time of the end of its head.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  // Each write to the client must complete within this time; a client that stops
  // reading for longer loses its connection.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
};

}  // namespace tollgard::net
