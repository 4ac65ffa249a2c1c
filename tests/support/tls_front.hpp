#pragma once
// A TLS listener on 127.0.0.1 in front of a plain server on loopback, so that the gateway's
// HTTPS path can be tested against the scriptable model server: each accepted connection
// completes a TLS handshake with the given certificate (no ALPN, so the client speaks HTTP/1.1),
// opens its own connection to the backend port and relays the bytes both ways until either side
// ends, then closes both. It counts what a test asserts about connection and session reuse.
// Serves on its own thread; destroying it stops it and closes every connection.
//
// Boost.Asio and OpenSSL stay inside tls_front.cpp.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "support/test_pki.hpp"

namespace tollgard::test {

namespace detail {
struct TlsFrontState;
}

class TlsFront {
 public:
  // How a connection ends once the backend has ended it: with a TLS close_notify, as servers
  // should, or with the bare TCP close that some servers give.
  enum class Ending { close_notify, abrupt };

  // Throws when the certificate or key cannot be loaded.
  TlsFront(std::uint16_t backend_port, const TlsIdentity& identity,
           Ending ending = Ending::close_notify);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "https://127.0.0.1:PORT"

  // Connections accepted so far.
  std::size_t connections() const;
  // Handshakes completed so far, and how many of them resumed an earlier session.
  std::size_t handshakes() const;
  std::size_t resumed_handshakes() const;

 private:
  std::unique_ptr<detail::TlsFrontState> state_;
};

}  // namespace tollgard::test
