// A load-test upstream that answers every HTTP/1.1 request with a chat-completion event stream
// paced in time: the first event at once, then one event per interval, the one before last
// carrying token usage and the last "data: [DONE]". Connections are kept alive. One thread,
// so it can be pinned to one core. Prints the bound port on standard output, then serves until
// killed.
// Usage: tollgard_paced_sse_server EVENTS INTERVAL_MS [PORT]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/ascii_case.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

struct Pacing {
  int events = 50;
  std::chrono::milliseconds interval{20};
};

// One event framed as one HTTP chunk.
std::string chunk(std::string_view event) {
  char size[16];
  const auto end = std::to_chars(size, size + sizeof size, event.size(), 16).ptr;
  std::string framed(size, end);
  framed += "\r\n";
  framed += event;
  framed += "\r\n";
  return framed;
}

struct Events {
  std::string content;
  std::string usage;
  std::string done;
};

Events make_events() {
  return {
      chunk(
          R"(data: {"id":"chatcmpl-paced","object":"chat.completion.chunk","created":1700000000,"model":"bench-paced","choices":[{"index":0,"delta":{"content":"token "},"finish_reason":null}]})"
          "\n\n"),
      chunk(
          R"(data: {"id":"chatcmpl-paced","object":"chat.completion.chunk","created":1700000000,"model":"bench-paced","choices":[],"usage":{"prompt_tokens":250,"completion_tokens":48,"total_tokens":298}})"
          "\n\n"),
      chunk("data: [DONE]\n\n")};
}

// The Content-Length of a request head; 0 when absent. Chunked request bodies are not
// expected from the clients of this server (the gateway and nginx send a length).
std::size_t content_length(std::string_view head) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        tollgard::equals_ignoring_case(line.substr(0, colon), "content-length")) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      std::size_t length = 0;
      std::from_chars(value.data(), value.data() + value.size(), length);
      return length;
    }
    pos = end;
  }
  return 0;
}

asio::awaitable<void> serve(tcp::socket socket, Pacing pacing, const Events& events) {
  static constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
      "transfer-encoding: chunked\r\n\r\n";
  socket.set_option(tcp::no_delay(true));
  asio::steady_timer timer(socket.get_executor());
  std::string buffer;
  for (;;) {
    // Request head, then the rest of its body; bytes of a pipelined request stay in buffer.
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      char data[16384];
      auto [error, n] = co_await socket.async_read_some(asio::buffer(data), kUse);
      if (error) co_return;
      buffer.append(data, n);
      if (buffer.size() > 65536) co_return;
    }
    const std::size_t total =
        head_end + 4 + content_length(std::string_view(buffer).substr(0, head_end + 2));
    while (buffer.size() < total) {
      char data[65536];
      auto [error, n] = co_await socket.async_read_some(asio::buffer(data), kUse);
      if (error) co_return;
      buffer.append(data, n);
    }
    buffer.erase(0, total);

    const auto start = std::chrono::steady_clock::now();
    std::string first(kHead);
    for (int i = 1; i <= pacing.events; ++i) {
      const std::string& event = i == pacing.events       ? events.done
                                 : i == pacing.events - 1 ? events.usage
                                                          : events.content;
      std::string out = i == 1 ? first + event : event;
      if (i == pacing.events) out += "0\r\n\r\n";
      if (i > 1) {
        // Paced from the start, so that slow writes do not stretch the whole stream.
        timer.expires_at(start + (i - 1) * pacing.interval);
        auto [waited] = co_await timer.async_wait(kUse);
        if (waited) co_return;
      }
      auto [error, n] = co_await asio::async_write(socket, asio::buffer(out), kUse);
      if (error) co_return;
    }
  }
}

asio::awaitable<void> accept(tcp::acceptor acceptor, Pacing pacing, const Events& events) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kUse);
    if (error) {
      // Out of descriptors, say: wait a little rather than spin.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
      co_await pause.async_wait(kUse);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), pacing, events),
                   asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s EVENTS INTERVAL_MS [PORT]\n", argv[0]);
    return 2;
  }
  Pacing pacing;
  pacing.events = std::atoi(argv[1]);
  pacing.interval = std::chrono::milliseconds(std::atoi(argv[2]));
  if (pacing.events < 2 || pacing.interval.count() < 0) {
    std::fprintf(stderr, "EVENTS must be at least 2 and INTERVAL_MS not negative\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(argc > 3 ? std::atoi(argv[3]) : 0);
  const Events events = make_events();
  asio::io_context context(1);
  tcp::acceptor acceptor(context);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(4096);
  std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  asio::co_spawn(context, accept(std::move(acceptor), pacing, events), asio::detached);
  context.run();
  return 0;
}
