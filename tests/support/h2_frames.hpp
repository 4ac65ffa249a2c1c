#pragma once
// HTTP/2 frames written by hand, for clients that break the protocol or set what a client
// library would not (a shut flow-control window, a frame on a closed stream).
#include <cstdint>
#include <string>
#include <string_view>

namespace tollgard::test {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
enum FrameType : std::uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kGoaway = 7
};
constexpr std::uint8_t kEndStream = 0x1;
constexpr std::uint8_t kAck = 0x1;
constexpr std::uint8_t kEndHeaders = 0x4;

// The frame's 9-byte header followed by `payload`.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload);

// GET /health with HPACK's static table and plain literals: :method GET, :scheme http,
// :path /health, :authority x.
std::string get_health_headers(std::uint32_t stream, std::uint8_t flags);

// POST /v1/chat/completions with "content-type: application/json", encoded the same way.
std::string post_chat_headers(std::uint32_t stream, std::uint8_t flags);

// RST_STREAM with the given error code (8: CANCEL).
std::string rst_stream(std::uint32_t stream, std::uint32_t error_code);

}  // namespace tollgard::test
