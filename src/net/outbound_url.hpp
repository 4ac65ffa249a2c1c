#pragma once
// A checked outbound URL taken apart for the transports, and the memory of URLs parsed before.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tollgard::net {

// The parts of a checked URL that a transport needs, as libcurl would send them.
struct OutboundUrl {
  bool is_http = false;          // http:// (otherwise https://)
  bool has_credentials = false;  // a user or password in the URL
  std::string host;              // an IPv6 address keeps its brackets
  std::string port;              // explicit, or the scheme's default
  std::string target;            // path (dot segments removed) and query, for the request line
};

// URLs already parsed, by their text. A gateway sends to a handful of URLs (its upstreams'
// endpoints), and parsing one with libcurl costs more than all other checks of a request
// together. Bounded: once full, further URLs are parsed every time they are sent to.
class OutboundUrlCache {
 public:
  static constexpr std::size_t kMostEntries = 256;

  std::optional<OutboundUrl> find(const std::string& url) const;
  void remember(const std::string& url, const OutboundUrl& parts);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, OutboundUrl> entries_;
};

}  // namespace tollgard::net
