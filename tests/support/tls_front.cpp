/*
 * Accepts TLS connections on loopback and relays their decrypted bytes to a plain backend and
 * back. One coroutine accepts and starts a further coroutine per connection, which does the
 * handshake, connects to the backend and runs two copy loops until one of them ends. All
 * coroutines run on the single thread owned by the shared state; the test's thread reads only the
 * port, fixed before that thread starts, and the atomic counters.
 */
#include "support/tls_front.hpp"

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "support/loopback_acceptor.hpp"
#include "util/log.hpp"

namespace tollgard::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "tollgard::test";
// Hands errors back as the first tuple element, so an ordinary disconnect ends a coroutine quietly
// and report_failure is left with real exceptions.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

void report_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::error(kTarget, "TLS front task failed: {}", e.what());
  }
}

// Copies until the source ends or either side fails.
template <class From, class To>
awaitable<void> pump(From& from, To& to) {
  std::array<char, 16384> buffer{};
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), kNoThrow);
    // Bytes that arrive together with an error are still passed on before the loop ends.
    if (n > 0) {
      auto [write_error, written] =
          co_await asio::async_write(to, asio::buffer(buffer, n), kNoThrow);
      if (write_error) co_return;
    }
    if (read_error) co_return;
  }
}

}  // namespace

namespace detail {

struct TlsFrontState {
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> handshakes{0};
  std::atomic<std::size_t> resumed{0};
  ssl::context context{ssl::context::tls_server};
  tcp::endpoint backend;
  TlsFront::Ending ending = TlsFront::Ending::close_notify;

  // Declared after what the connection coroutines use: destroying the io_context destroys them.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  // The thread is joined before any member is destroyed, so no coroutine is running while its
  // state goes away. It is not joinable when the TlsFront constructor threw before starting it,
  // for example on an unreadable certificate.
  ~TlsFrontState() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace detail

namespace {

awaitable<void> relay(detail::TlsFrontState& state, tcp::socket socket) {
  ssl::stream<tcp::socket> client(std::move(socket), state.context);
  auto [handshake_error] = co_await client.async_handshake(ssl::stream_base::server, kNoThrow);
  if (handshake_error) co_return;
  ++state.handshakes;
  if (SSL_session_reused(client.native_handle()) == 1) ++state.resumed;

  tcp::socket backend(client.get_executor());
  auto [connect_error] = co_await backend.async_connect(state.backend, kNoThrow);
  if (connect_error) co_return;
  // The operator waits for the first pump to finish and cancels the other. A pump returns normally
  // even after an error, so either side ending is enough to end the relay.
  co_await (pump(client, backend) || pump(backend, client));
  if (state.ending == TlsFront::Ending::abrupt) {
    boost::system::error_code ignored;
    client.next_layer().close(ignored);
    co_return;
  }
  // The client is told the end in TLS (close_notify) when it is still there to read it.
  co_await client.async_shutdown(kNoThrow);
}

awaitable<void> accept_connections(detail::TlsFrontState& state) {
  for (;;) {
    auto [error, socket] = co_await state.acceptor.async_accept(kNoThrow);
    if (error) co_return;
    // Counted before the handshake, so connections can exceed handshakes when a client gives up or
    // rejects the certificate.
    ++state.connections;
    asio::co_spawn(state.io, relay(state, std::move(socket)), report_failure);
  }
}

}  // namespace

TlsFront::TlsFront(std::uint16_t backend_port, const TlsIdentity& identity, Ending ending)
    : state_(std::make_unique<detail::TlsFrontState>()) {
  state_->backend = tcp::endpoint(asio::ip::address_v4::loopback(), backend_port);
  state_->ending = ending;
  state_->context.use_certificate_chain_file(identity.certificate.string());
  state_->context.use_private_key_file(identity.key.string(), ssl::context::pem);
  // Listening begins before the constructor returns, so a client may connect at once; the kernel
  // queues it until the thread accepts.
  state_->port = listen_on_loopback(state_->acceptor);
  asio::co_spawn(state_->io, accept_connections(*state_), report_failure);
  state_->thread = std::thread([&io = state_->io] { io.run(); });
}

// Defined here because the header only declares TlsFrontState, and unique_ptr needs the complete
// type to delete it.
TlsFront::~TlsFront() = default;

std::uint16_t TlsFront::port() const { return state_->port; }

std::string TlsFront::base_url() const {
  return "https://127.0.0.1:" + std::to_string(state_->port);
}

std::size_t TlsFront::connections() const { return state_->connections.load(); }
std::size_t TlsFront::handshakes() const { return state_->handshakes.load(); }
std::size_t TlsFront::resumed_handshakes() const { return state_->resumed.load(); }

}  // namespace tollgard::test
