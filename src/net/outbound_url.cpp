/*
 * Looks up and stores parsed URLs under one mutex, handing out copies so that no caller keeps a
 * reference into the map after unlocking.
 */
#include "net/outbound_url.hpp"

namespace tollgard::net {

std::optional<OutboundUrl> OutboundUrlCache::find(const std::string& url) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(url);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void OutboundUrlCache::remember(const std::string& url, const OutboundUrl& parts) {
  std::lock_guard lock(mutex_);
  if (entries_.size() < kMostEntries) entries_.emplace(url, parts);
}

}  // namespace tollgard::net
