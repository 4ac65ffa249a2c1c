// Arbitrary bytes as HTTP/2 frames to the gateway's server: the client connection preface,
// then the input, written as its first byte says (see split_input), on one connection per
// input. The client waits a short while for the answers to the streams the input ends (so
// that answers produced later, such as chat completions, are written while the connection is
// still open), then half-closes and reads until the server closes. The server must neither
// crash, nor hit a sanitizer report, nor end a task by an exception, nor keep the finished
// connection open, and must go on answering GET /health.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "fuzz_server.hpp"

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kFrameHeaderSize = 9;
constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kGoaway = 0x7;
constexpr std::uint8_t kEndStream = 0x1;

struct FrameHeader {
  std::size_t length;
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
};

FrameHeader frame_header(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  return {
      static_cast<std::size_t>(byte(0)) << 16 | static_cast<std::size_t>(byte(1)) << 8 | byte(2),
      byte(3), byte(4),
      (static_cast<std::uint32_t>(byte(5)) << 24 | static_cast<std::uint32_t>(byte(6)) << 16 |
       static_cast<std::uint32_t>(byte(7)) << 8 | byte(8)) &
          0x7fffffffu};
}

// Calls on_frame(FrameHeader) for every complete frame in `bytes`.
template <class OnFrame>
void for_each_frame(std::string_view bytes, OnFrame&& on_frame) {
  while (bytes.size() >= kFrameHeaderSize) {
    const FrameHeader header = frame_header(bytes);
    if (bytes.size() - kFrameHeaderSize < header.length) return;
    on_frame(header);
    bytes.remove_prefix(kFrameHeaderSize + header.length);
  }
}

bool ends_stream(const FrameHeader& frame) {
  return (frame.type == kHeaders || frame.type == kData) && (frame.flags & kEndStream) != 0;
}

// The streams whose requests the input completes and does not reset: the server owes each an
// answer (or a reset of its own).
std::set<std::uint32_t> owed_answers(std::string_view frames) {
  std::set<std::uint32_t> owed;
  for_each_frame(frames, [&](const FrameHeader& frame) {
    if (ends_stream(frame)) owed.insert(frame.stream);
    if (frame.type == kRstStream) owed.erase(frame.stream);
  });
  return owed;
}

// Whether the server's frames so far end every owed stream or the whole connection.
bool all_answered(std::set<std::uint32_t> owed, std::string_view received) {
  bool going_away = false;
  for_each_frame(received, [&](const FrameHeader& frame) {
    if (ends_stream(frame) || frame.type == kRstStream) owed.erase(frame.stream);
    if (frame.type == kGoaway) going_away = true;
  });
  return going_away || owed.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& server = tollgard::fuzzing::FuzzServer::instance();
  const auto input = tollgard::fuzzing::split_input(data, size);
  const std::set<std::uint32_t> owed = owed_answers(input.bytes);
  const auto answered = [&owed](std::string_view received) { return all_answered(owed, received); };
  tollgard::fuzzing::show_answer(server.exchange(kPreface, input.bytes, input.piece, answered));
  server.check_health();
  return 0;
}
