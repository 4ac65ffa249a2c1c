/*
 * Locates the password by position, between the authority's first colon and its last '@', and
 * copies the text around it.
 */
#include "net/redact_url.hpp"

#include <algorithm>

namespace tollgard::net {

std::string redact_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority = scheme_end + 3;
  const auto authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const auto at = url.rfind('@', authority_end);
  if (at == std::string_view::npos || at < authority) return std::string(url);
  const auto colon = url.find(':', authority);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string shown(url.substr(0, colon + 1));
  shown += "***";
  shown += url.substr(at);
  return shown;
}

}  // namespace tollgard::net
