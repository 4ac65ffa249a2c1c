/*
 * Builds HTTP/2 frames as byte strings: one function writes the frame header around a payload, and
 * the others prepare a payload and pass it on. No state is kept and arguments are not checked, so
 * a test can combine types, flags and streams that a regular client would refuse to send.
 */
#include "support/h2_frames.hpp"

namespace tollgard::test {

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string out;
  // The length is 24 bits, most significant byte first: a payload of 300 bytes (0x12c) gives 00 01
  // 2c.
  const auto length = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>((length >> 16) & 0xff);
  out += static_cast<char>((length >> 8) & 0xff);
  out += static_cast<char>(length & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  // The mask clears the top bit, which HTTP/2 reserves; stream ids have 31 bits.
  out += static_cast<char>((stream >> 24) & 0x7f);
  out += static_cast<char>((stream >> 16) & 0xff);
  out += static_cast<char>((stream >> 8) & 0xff);
  out += static_cast<char>(stream & 0xff);
  out += payload;
  return out;
}

std::string get_health_headers(std::uint32_t stream, std::uint8_t flags) {
  std::string block = "\x82\x86";
  // A literal's value is preceded by its length: 07 counts the characters of "/health".
  block += "\x44\x07/health";
  block += "\x41\x01x";
  return frame(kHeaders, flags, stream, block);
}

std::string post_chat_headers(std::uint32_t stream, std::uint8_t flags) {
  std::string block = "\x83\x86";  // :method POST, :scheme http
  block += "\x04\x14/v1/chat/completions";
  block += "\x41\x01x";
  // The string is split because a hex escape takes every hex digit that follows, so the "a" of
  // "application" would otherwise become part of it.
  block +=
      "\x0f\x10\x10"  // content-type (static index 31), not indexed
      "application/json";
  return frame(kHeaders, flags, stream, block);
}

std::string rst_stream(std::uint32_t stream, std::uint32_t error_code) {
  std::string code;
  // Most significant byte first: code 8 gives 00 00 00 08.
  for (int shift = 24; shift >= 0; shift -= 8)
    code += static_cast<char>((error_code >> shift) & 0xff);
  return frame(kRstStream, 0, stream, code);
}

}  // namespace tollgard::test
