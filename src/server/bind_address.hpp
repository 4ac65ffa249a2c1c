#pragma once
// The listening address of `server.bind`: a numeric IP address and a port.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config_error.hpp"
#include "util/result.hpp"

namespace tollgard::server {

struct BindAddress {
  std::string ip;  // canonical numeric form: "127.0.0.1", "::1"
  std::uint16_t port = 0;
  bool ipv6 = false;

  // The usual text form: "127.0.0.1:8080", "[::1]:8080".
  std::string to_string() const;
};

// Parses "IPv4:port" or "[IPv6]:port". Host names are not resolved, so "localhost:8080" is
// refused. The error is a Validation ConfigError "Invalid bind address: {}".
Result<BindAddress, config::ConfigError> parse_bind_address(std::string_view text);

}  // namespace tollgard::server
