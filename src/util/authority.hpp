#pragma once
// Hosts and web origins as HTTP writes them: a Host header or an HTTP/2 :authority
// ("localhost:8080", "127.0.0.1", "[::1]:8080"), an Origin header ("http://localhost:3000"),
// and the entries of server.allowed_hosts and server.allowed_origins, which are read by the
// same rules.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tollgard {

struct Authority {
  std::string_view host;  // a name, an IPv4 address, or an IPv6 address in its brackets
  std::optional<std::uint16_t> port;
};

// Absent unless `text` is host[:port]: a host of letters, digits, '-', '.', '_' and '~', or an
// IPv6 address (hex digits, ':' and '.') in brackets, and a port of 1 to 5 digits up to 65535.
// An IPv6 address without brackets is refused: its last group would read as a port.
std::optional<Authority> parse_authority(std::string_view text);

// Whether two hosts of parsed authorities are the same: names and IPv4 addresses compared
// without regard to ASCII case, IPv6 addresses by value ("[::1]" and "[0:0::1]" alike).
bool same_host(std::string_view a, std::string_view b);

// An origin as a browser sends it: scheme "://" host [":" port], nothing after.
struct Origin {
  std::string_view scheme;
  Authority authority;
};

// Absent unless `text` is an origin: a scheme (a letter, then letters, digits, '+', '-' or '.')
// followed by "://" and an authority as above. No path, not even "/".
std::optional<Origin> parse_origin(std::string_view text);

// Whether two parsed origins are the same: scheme without regard to ASCII case, the same host,
// and the same port or neither having one.
bool same_origin(const Origin& a, const Origin& b);

}  // namespace tollgard
