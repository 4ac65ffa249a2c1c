// The outbound client's own cost against a loopback upstream that answers at once: one small
// request after another on a pooled connection, and a large body read chunk by chunk.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.hpp"

namespace {

using tollgard::net::HttpClient;
using tollgard::net::OutboundRequest;

// Answers every request on a connection with `body`, as fast as it can; one thread per
// connection. Lives for the whole benchmark process.
class FastUpstream {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back into port_ for url(). Listening starts before the accept thread does, so a client may
  // connect as soon as the constructor returns: the backlog holds it until accept4 runs.
  explicit FastUpstream(std::string body) : body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Detached threads keep using this object's members, so it must outlive them and stay at the
    // same address.
    std::thread([this] { accept_loop(); }).detach();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::thread([this, fd] { serve(fd); }).detach();
    }
  }
  void serve(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Built once per connection, head and body in one string, so that no formatting is repeated
    // per request.
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body_.size()) + "\r\n\r\n" + body_;
    // Bytes received but not yet consumed: part of a head, a whole request, or the start of the
    // next one.
    std::string pending;
    char buffer[65536];
    for (;;) {
      const auto head_end = pending.find("\r\n\r\n");
      if (head_end == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // A head without the header counts as a request with no body.
      std::size_t length = 0;
      const auto header = pending.find("Content-Length: ");
      // A match past head_end lies in the body and must not set the length.
      if (header != std::string::npos && header < head_end) {
        // 16 is the length of "Content-Length: "; strtoull stops at the carriage return after the
        // digits.
        length = std::strtoull(pending.c_str() + header + 16, nullptr, 10);
      }
      // The body must be complete before the answer, or its late bytes would be taken for the next
      // head. With head_end 120 and length 75, the request ends at 120 + 4 + 75 = 199 bytes.
      while (pending.size() < head_end + 4 + length) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return (void)::close(fd);
        pending.append(buffer, static_cast<std::size_t>(n));
      }
      pending.erase(0, head_end + 4 + length);
      std::string_view rest = response;
      while (!rest.empty()) {
        // send may take only part of an 8 MiB response, so the view advances by what was taken.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return (void)::close(fd);
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
  }

  std::string body_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

const std::string kRequestBody =
    R"({"model":"m","messages":[{"role":"user","content":"hello"}],"stream":false})";

void BM_PooledSmallRequest(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count; the calls share one listener.
  static FastUpstream upstream(R"({"id":"c1","usage":{"prompt_tokens":5,"completion_tokens":7}})");
  auto client = *HttpClient::create({});
  boost::asio::io_context context;
  // Named, so that the closure outlives the coroutine that refers to its captures.
  auto loop = [&]() -> tollgard::net::awaitable<void> {
    for (auto _ : state) {
      OutboundRequest request{"POST",
                              upstream.url("/v1/chat/completions"),
                              {{"content-type", "application/json"}},
                              kRequestBody};
      auto sent = co_await client->send(std::move(request));
      if (!sent) {
        state.SkipWithError(sent.error().message.c_str());
        break;
      }
      // Reading to the end leaves the connection at a message boundary, which reuse by the next
      // request needs.
      auto body = co_await sent->body.read_all();
      benchmark::DoNotOptimize(body);
    }
  };
  boost::asio::co_spawn(context, loop(), boost::asio::detached);
  context.run();
  state.SetItemsProcessed(state.iterations());
}
// The upstream works on other threads and this one often waits, so wall time is measured rather
// than this thread's CPU time.
BENCHMARK(BM_PooledSmallRequest)->UseRealTime();

void BM_StreamedBody(benchmark::State& state) {
  static FastUpstream upstream(std::string(8 * 1024 * 1024, 'x'));
  auto client = *HttpClient::create({});
  boost::asio::io_context context;
  std::int64_t bytes = 0;
  auto loop = [&]() -> tollgard::net::awaitable<void> {
    for (auto _ : state) {
      OutboundRequest request{"GET", upstream.url("/big"), {}, ""};
      auto sent = co_await client->send(std::move(request));
      if (!sent) {
        state.SkipWithError(sent.error().message.c_str());
        break;
      }
      for (;;) {
        auto chunk = co_await sent->body.next();
        // The outer test catches a failed read, the inner one the end of the body.
        if (!chunk || !*chunk) break;
        bytes += static_cast<std::int64_t>((*chunk)->size());
      }
    }
  };
  boost::asio::co_spawn(context, loop(), boost::asio::detached);
  context.run();
  // Counted from the chunks that arrived, not as iterations times 8 MiB.
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_StreamedBody)->UseRealTime();

}  // namespace
