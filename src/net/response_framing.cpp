#include "net/response_framing.hpp"

#include <algorithm>
#include <array>

namespace tollgard::net {

namespace {

constexpr std::array<std::string_view, 8> kFramingHeaders = {
    "content-length", "transfer-encoding", "connection", "keep-alive",
    "proxy-connection", "upgrade", "te", "trailer"};

bool is_token_char(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_sendable_header(const Header& header) {
  if (header.name.empty()) return false;
  if (!std::all_of(header.name.begin(), header.name.end(),
                   [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
    return false;
  }
  if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
  return std::find(kFramingHeaders.begin(), kFramingHeaders.end(), header.name) ==
         kFramingHeaders.end();
}

bool status_has_no_body(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace tollgard::net
