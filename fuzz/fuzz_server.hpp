#pragma once
// The gateway as the server fuzz targets attack it: the real HTTP server on 127.0.0.1:0 with
// the real gateway handler, started on first use and stopped when the process exits.
//
// Its local model server is a second HttpServer in this process that answers every chat
// request at once, as an event stream when the request asks for one and as a whole JSON body
// otherwise, so that chat requests in the fuzz input reach both kinds of answer through the
// gateway's flows. Its remote upstream is a loopback port that is bound but never listens:
// remote calls (and fallbacks) fail at once with a refused connection.
//
// The server's deadlines are short so that an input that leaves a request unfinished costs
// little. Any sign of a fault aborts the process: a handler or connection task ended by an
// exception (the server logs it and carries on, which would hide it), a connection that is
// still open long after the client finished sending, or a fresh "GET /health" that is not
// answered 200.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "net/http_message.hpp"
#include "net/http_server.hpp"
#include "server/app_state.hpp"
#include "server/server.hpp"
#include "util/log.hpp"
#include "util/log_backend.hpp"

namespace tollgard::fuzzing {

// A connection must be closed by the server this long after the client half-closed it.
inline constexpr std::chrono::seconds kCloseDeadline{5};
// How long a client that expects answers waits for them before it half-closes. Answers that
// cannot come (a request the input never finished, a flow-control window of zero) cost this.
inline constexpr std::chrono::milliseconds kAnswerWait{100};

// Whether the bytes received so far hold every answer the client waits for.
using AnswerCheck = std::function<bool(std::string_view received)>;

[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "==fuzz_server== %.*s\n", static_cast<int>(what.size()), what.data());
  __builtin_trap();
}

// Formats every record (so that formatting runs on fuzzed data) and drops it, except the
// records of failures the server survives by design but that are faults all the same.
class TrapOnFaultBackend final : public log::Backend {
 public:
  bool enabled(std::string_view, log::Level) const override { return true; }
  void write(std::string_view, log::Level level, std::string_view message) override {
    if (level != log::Level::error) return;
    for (const std::string_view fault : {"Request handler failed", "ended by an exception",
                                         "Worker task failed", "Response body failed"}) {
      if (message.find(fault) != std::string_view::npos) fail(message);
    }
  }
  bool flush(std::chrono::milliseconds) override { return true; }
};

// A few event-stream chunks, produced one by one as the server asks for them.
class ModelStream final : public net::BodyStream {
 public:
  net::awaitable<Chunk> next() override {
    static constexpr std::string_view kChunks[] = {
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\n",
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1}}\n\n",
        "data: [DONE]\n\n",
    };
    if (next_ == std::size(kChunks)) co_return Chunk{Status::end, {}};
    co_return Chunk{Status::chunk, std::string(kChunks[next_++])};
  }

 private:
  std::size_t next_ = 0;
};

inline net::awaitable<net::Response> model_server_handler(net::Request request) {
  net::Response response;
  if (request.body.find("\"stream\":true") != std::string::npos) {
    response.set_header("content-type", "text/event-stream");
    response.body = std::make_unique<ModelStream>();
  } else {
    response.set_header("content-type", "application/json");
    response.body =
        std::string(R"({"id":"c","object":"chat.completion","model":"m","choices":[{"index":0,)"
                    R"("message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],)"
                    R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})");
  }
  co_return response;
}

// A blocking loopback client socket with send and receive time limits.
class ClientSocket {
 public:
  explicit ClientSocket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) fail("socket() failed");
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{};
    limit.tv_sec = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // The client half-closes first, so its side of every connection would wait in TIME_WAIT
    // for a minute; at a few hundred connections a second that exhausts the ephemeral ports.
    // Closing with a zero linger (after the server has closed) leaves nothing behind.
    const linger abort_on_close{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        !(errno == EINTR && finish_interrupted_connect())) {
      fail(std::string("connecting to the server failed: ") + std::strerror(errno));
    }
  }
  ~ClientSocket() { ::close(fd_); }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  // False once the server stopped reading (closed or reset the connection).
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // Appends what arrives within `wait`; false once the server closed or reset the connection.
  bool receive_some(std::string& received, std::chrono::milliseconds wait) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buffer[16384];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
    received.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  // Appends everything the server sends until it closes the connection; fails the run when
  // the server keeps it open past the deadline.
  void read_until_closed(std::string& received) {
    const auto deadline = std::chrono::steady_clock::now() + kCloseDeadline;
    char buffer[16384];
    for (;;) {
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;  // reset
      if (std::chrono::steady_clock::now() > deadline) {
        fail("the server kept a finished connection open past the deadline");
      }
    }
  }

 private:
  // libFuzzer's own timer signals can interrupt a blocking connect(); the connection is still
  // being established and is complete once the socket turns writable.
  bool finish_interrupted_connect() {
    pollfd writable{fd_, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&writable, 1, 1000);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    if (ready <= 0 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    errno = error;
    return error == 0;
  }

  int fd_;
};

class FuzzServer {
 public:
  // Started on first use. Its destructor runs at exit, before the leak check, and stops both
  // servers and joins their threads, so nothing they hold looks leaked.
  static FuzzServer& instance() {
    static FuzzServer server;
    return server;
  }

  std::uint16_t port() const { return gateway_->port(); }

  // Sends `input` in writes of `piece` bytes (all at once when 0) on a new connection, waits
  // up to kAnswerWait until `answered` says the bytes received so far answer it, half-closes
  // the connection and reads until the server closes it. Returns all bytes received.
  std::string exchange(std::string_view prefix, std::string_view input, std::size_t piece,
                       const AnswerCheck& answered = {}) {
    ClientSocket client(port());
    bool open = client.send_all(prefix);
    while (open && !input.empty()) {
      const std::size_t n = piece == 0 ? input.size() : std::min(piece, input.size());
      open = client.send_all(input.substr(0, n));
      input.remove_prefix(n);
    }
    std::string received;
    if (answered) {
      const auto until = std::chrono::steady_clock::now() + kAnswerWait;
      while (!answered(received)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (!client.receive_some(received, left)) return received;
      }
    }
    client.finish_sending();
    client.read_until_closed(received);
    return received;
  }

  // A fault that wedged or killed the server shows here: a fresh request is not served.
  void check_health() {
    // Kept alive and half-closed by the client, so that the server is not the side that
    // closes first and leaves no TIME_WAIT behind (see ClientSocket).
    const std::string answer = exchange({}, "GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n", 0);
    if (answer.rfind("HTTP/1.1 200 ", 0) != 0 ||
        answer.find("\"status\":\"healthy\"") == std::string::npos) {
      fail("GET /health was not answered 200 after the input");
    }
  }

 private:
  FuzzServer() {
    log::install(std::make_shared<TrapOnFaultBackend>());
    refused_ = bound_unlistened_socket();

    net::ServerOptions model_options;
    model_options.workers = 1;
    model_server_ = std::make_unique<net::HttpServer>(model_options, &model_server_handler);
    if (!model_server_->start()) fail("the model server did not start");

    config::Config config;
    const std::string local = "http://127.0.0.1:" + std::to_string(model_server_->port());
    const std::string remote = "http://127.0.0.1:" + std::to_string(refused_port_);
    config.llm.endpoint = local + "/v1/chat/completions";
    config.server.upstream_url = remote + "/v1";
    config.server.upstream_timeout_secs = 2;
    auto state = server::build_app_state(std::move(config));
    if (!state) fail("the gateway state could not be built");
    state_ = std::make_shared<const server::AppState>(std::move(state).value());

    net::ServerOptions options;
    options.workers = 1;
    options.idle_timeout = std::chrono::milliseconds(300);
    options.header_timeout = std::chrono::milliseconds(300);
    options.body_timeout = std::chrono::milliseconds(300);
    options.write_timeout = std::chrono::milliseconds(300);
    gateway_ = std::make_unique<net::HttpServer>(options, server::gateway_handler(state_));
    if (!gateway_->start()) fail("the gateway did not start");
  }

  ~FuzzServer() {
    gateway_->stop();
    gateway_.reset();
    model_server_->stop();
    model_server_.reset();
    ::close(refused_);
  }

  // A port of this host that refuses connections for as long as the process runs.
  int bound_unlistened_socket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      fail("reserving a refusing port failed");
    }
    refused_port_ = ntohs(address.sin_port);
    return fd;
  }

  int refused_ = -1;
  std::uint16_t refused_port_ = 0;
  std::unique_ptr<net::HttpServer> model_server_;
  std::shared_ptr<const server::AppState> state_;
  std::unique_ptr<net::HttpServer> gateway_;
};

// With TOLLGARD_FUZZ_SHOW set, prints what the server answered (for reproducing a finding).
inline void show_answer(std::string_view answer) {
  static const bool show = std::getenv("TOLLGARD_FUZZ_SHOW") != nullptr;
  if (!show) return;
  std::fprintf(stderr, "--- answer (%zu bytes)\n", answer.size());
  std::fwrite(answer.data(), 1, answer.size(), stderr);
  std::fputs("\n---\n", stderr);
}

// The first byte of a fuzz input chooses how the rest is written: 0 in one write, n > 0 in
// writes of n bytes each.
struct SplitInput {
  std::size_t piece = 0;
  std::string_view bytes;
};

inline SplitInput split_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  return {data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

}  // namespace tollgard::fuzzing
