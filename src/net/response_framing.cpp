/*
 * Filters a handler's headers, classifies statuses by whether they carry a body or a length, and
 * turns an exception from a body into a failed chunk.
 */
#include "net/response_framing.hpp"

#include <algorithm>
#include <array>

#include "util/log.hpp"

namespace tollgard::net {

namespace {

constexpr std::array<std::string_view, 8> kFramingHeaders = {
    "content-length",   "transfer-encoding", "connection", "keep-alive",
    "proxy-connection", "upgrade",           "te",         "trailer"};

// Lower-case token characters of a field name, as a table: every answer checks every name.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed; their
// table entries are false.
bool is_token_char(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

// A value holding one of these would end the field or the head early.
bool breaks_field(char c) { return c == '\r' || c == '\n' || c == '\0'; }

}  // namespace

bool is_sendable_header(const Header& header) {
  if (header.name.empty()) return false;
  if (!std::all_of(header.name.begin(), header.name.end(), is_token_char)) return false;
  if (std::any_of(header.value.begin(), header.value.end(), breaks_field)) return false;
  // An exact comparison is enough, since the token check above has already refused upper case:
  // "Connection" fails there, "connection" here.
  return std::find(kFramingHeaders.begin(), kFramingHeaders.end(), header.name) ==
         kFramingHeaders.end();
}

bool status_has_no_body(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// A 304 passes here although status_has_no_body() is also true for it; a 204 or 1xx gets neither
// body nor length.
bool sends_content_length(unsigned status) { return status >= 200 && status != 204; }

BodyStream::Chunk failed_chunk(const std::exception& failure) {
  log::error(log::kServerTarget, "Response body failed: {}", failure.what());
  return BodyStream::Chunk{BodyStream::Status::failed, {}};
}

}  // namespace tollgard::net
