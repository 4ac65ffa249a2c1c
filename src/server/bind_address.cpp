/*
 * Parses a listening address written as "ip:port" or "[ipv6]:port" and prints it back in the same
 * form. The text is split at the port separator, then the system parser checks the address and a
 * digit parser the port. Every failure gives the same validation error.
 */
#include "server/bind_address.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <charconv>

namespace tollgard::server {

namespace {

constexpr std::string_view kSyntaxError = "invalid socket address syntax";

config::ConfigError invalid() {
  return config::ConfigError::validation("Invalid bind address: " + std::string(kSyntaxError));
}

// Decimal digits only, no sign, at most 65535.
bool parse_port(std::string_view text, std::uint16_t& port) {
  // Five digits are enough for 65535, so "00080" passes and "000080" is refused.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, as in "80a".
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  if (text.front() == '+' || text.front() == '-') return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Parses with the system's numeric parser and gives back its canonical text.
bool canonical_ip(int family, std::string_view text, std::string& out) {
  std::array<unsigned char, 16> binary{};
  std::array<char, INET6_ADDRSTRLEN> printed{};
  const std::string copy(text);  // inet_pton needs a terminated string
  // inet_pton stops at the first NUL, so bytes after one would otherwise go unnoticed.
  if (copy.find('\0') != std::string::npos) return false;
  if (inet_pton(family, copy.c_str(), binary.data()) != 1) return false;
  if (inet_ntop(family, binary.data(), printed.data(), printed.size()) == nullptr) return false;
  out = printed.data();
  return true;
}

}  // namespace

std::string BindAddress::to_string() const {
  if (ipv6) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

Result<BindAddress, config::ConfigError> parse_bind_address(std::string_view text) {
  BindAddress address;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return unexpected(invalid());
    address.ipv6 = true;
    // For "[::1]:8080" close is 4: the address is the 3 characters from 1, the port starts at 6.
    if (!canonical_ip(AF_INET6, text.substr(1, close - 1), address.ip) ||
        !parse_port(text.substr(close + 2), address.port)) {
      return unexpected(invalid());
    }
    return address;
  }
  // An IPv6 address without brackets, such as "::1:80", splits into "::1" and "80", and the IPv4
  // parser then refuses "::1".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return unexpected(invalid());
  if (!canonical_ip(AF_INET, text.substr(0, colon), address.ip) ||
      !parse_port(text.substr(colon + 1), address.port)) {
    return unexpected(invalid());
  }
  return address;
}

}  // namespace tollgard::server
