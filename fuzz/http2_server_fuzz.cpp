// Arbitrary bytes as HTTP/2 frames to the gateway's server: the client connection preface,
// then the input, written as its first byte says (see split_input), on one connection per
// input, half-closed and read until the server closes it. The server must neither crash, nor
// hit a sanitizer report, nor end a task by an exception, nor keep the finished connection
// open, and must go on answering GET /health.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_server.hpp"

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& server = tollgard::fuzzing::FuzzServer::instance();
  const auto input = tollgard::fuzzing::split_input(data, size);
  (void)server.exchange(kPreface, input.bytes, input.piece);
  server.check_health();
  return 0;
}
