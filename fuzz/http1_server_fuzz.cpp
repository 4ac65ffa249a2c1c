// Arbitrary bytes as HTTP/1.1 client input to the gateway's server: one connection per input,
// written as the first byte says (see split_input), half-closed, and read until the server
// closes it. The server must neither crash, nor hit a sanitizer report, nor end a task by an
// exception, nor keep the finished connection open, and must go on answering GET /health.
#include <cstddef>
#include <cstdint>

#include "fuzz_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& server = tollgard::fuzzing::FuzzServer::instance();
  const auto input = tollgard::fuzzing::split_input(data, size);
  tollgard::fuzzing::show_answer(server.exchange({}, input.bytes, input.piece));
  server.check_health();
  return 0;
}
