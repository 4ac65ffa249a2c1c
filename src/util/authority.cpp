#include "util/authority.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>

#include "util/ascii_case.hpp"

namespace tollgard {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_name_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The 16 bytes of a bracketed IPv6 address, when it is one.
std::optional<std::array<unsigned char, 16>> ipv6_bytes(std::string_view host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return std::nullopt;
  // inet_pton needs a null-terminated string, which a view into a longer text does not give, hence
  // the copy.
  const std::string address(host.substr(1, host.size() - 2));
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::optional<std::uint16_t> parse_port(std::string_view digits) {
  // With five digits at most, value stays at or below 99999, so the sum cannot overflow before the
  // check against 65535. Leading zeros pass: "00080" is 80.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<Authority> parse_authority(std::string_view text) {
  Authority out;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = text.substr(0, close + 1);
    if (!ipv6_bytes(out.host)) return std::nullopt;
    rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else {
    const auto colon = text.find(':');
    // Without a colon, find returns npos and substr takes the whole text. A second colon ends up
    // in the port: "a:1:2" fails in parse_port on "1:2", and "::1" fails on its empty host.
    out.host = text.substr(0, colon);
    if (out.host.empty()) return std::nullopt;
    for (char c : out.host) {
      if (!is_name_char(c)) return std::nullopt;
    }
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  // rest starts with ':' here, so "host:" hands parse_port an empty text and is refused, not read
  // as having no port.
  if (!rest.empty()) {
    out.port = parse_port(rest.substr(1));
    if (!out.port) return std::nullopt;
  }
  return out;
}

bool same_host(std::string_view a, std::string_view b) {
  if (equals_ignoring_case(a, b)) return true;
  const auto a6 = ipv6_bytes(a);
  const auto b6 = ipv6_bytes(b);
  return a6 && b6 && *a6 == *b6;
}

std::optional<Origin> parse_origin(std::string_view text) {
  const auto separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  Origin out;
  out.scheme = text.substr(0, separator);
  if (!is_alpha(out.scheme.front())) return std::nullopt;
  for (char c : out.scheme) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  const auto authority = parse_authority(text.substr(separator + 3));
  if (!authority) return std::nullopt;
  out.authority = *authority;
  return out;
}

bool same_origin(const Origin& a, const Origin& b) {
  return equals_ignoring_case(a.scheme, b.scheme) &&
         same_host(a.authority.host, b.authority.host) && a.authority.port == b.authority.port;
}

}  // namespace tollgard
