// Whether spend accounting runs, and the store it keeps its counters in.
#include <algorithm>

#include "config/config.hpp"

namespace tollgard::config {
namespace {

// Accepts digits only, without sign or space. The limit of 10 characters, leading zeros included,
// keeps value at or below 9999999999, so the sum cannot overflow before it is compared with max.
std::optional<std::uint64_t> decimal(std::string_view digits, std::uint64_t max) {
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// Parses host:port with an optional /database. For "[::1]:6379/2", the slash splits off database
// 2, the last colon splits off port 6379, and the brackets are removed to leave "::1".
std::optional<SpendStore> redis_store_from(std::string_view rest) {
  SpendStore store;
  store.kind = SpendStore::Kind::redis;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    // Once there is a slash a number must follow, so "host:6379/" is refused. Without a slash,
    // store.database keeps its initial value.
    const auto database = decimal(rest.substr(slash + 1), 0xFFFFFFFF);
    if (!database) return std::nullopt;
    store.database = static_cast<std::uint32_t>(*database);
    rest = rest.substr(0, slash);
  }
  // The last colon is the one before the port, because an IPv6 host has colons of its own.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 literal needs its brackets
  }
  const auto port = decimal(rest.substr(colon + 1), 65535);
  // An empty host arises from both ":6379" and "[]:6379".
  if (host.empty() || !port || *port == 0) return std::nullopt;
  store.host = std::string(host);
  store.port = static_cast<std::uint16_t>(*port);
  return store;
}

bool has_prices(const std::optional<MicroUnits>& input, const std::optional<MicroUnits>& output) {
  return input.has_value() || output.has_value();
}

}  // namespace

// Any one setting is enough: a spend section, limits, a price on the server or an upstream, or a
// profile with limits. Only presence is tested, so a price of zero turns accounting on too.
bool Config::spend_enabled() const {
  if (spend || limits) return true;
  if (has_prices(server.input_price_per_mtok, server.output_price_per_mtok)) return true;
  if (std::any_of(upstreams.begin(), upstreams.end(), [](const UpstreamConfig& u) {
        return has_prices(u.input_price_per_mtok, u.output_price_per_mtok);
      })) {
    return true;
  }
  return std::any_of(api_key_profiles.begin(), api_key_profiles.end(),
                     [](const ApiKeyProfile& p) { return p.limits.has_value(); });
}

std::optional<SpendStore> spend_store_from(std::string_view text) {
  SpendStore store;
  if (text == "memory") {
    store.kind = SpendStore::Kind::memory;
    return store;
  }
  // The store is returned as constructed, so its initial kind and path apply.
  if (text == "sqlite") return store;
  constexpr std::string_view kSqlite = "sqlite:";
  constexpr std::string_view kRedis = "redis://";
  // "sqlite:" with no path after it fails this test and ends as nullopt.
  if (text.substr(0, kSqlite.size()) == kSqlite && text.size() > kSqlite.size()) {
    store.path = std::string(text.substr(kSqlite.size()));
    return store;
  }
  if (text.substr(0, kRedis.size()) == kRedis) return redis_store_from(text.substr(kRedis.size()));
  return std::nullopt;
}

// Accounting can be on through prices or limits alone; without a spend section its counters are
// kept in memory.
SpendStore Config::spend_store() const {
  if (spend) return spend->store;
  SpendStore memory;
  memory.kind = SpendStore::Kind::memory;
  return memory;
}

}  // namespace tollgard::config
