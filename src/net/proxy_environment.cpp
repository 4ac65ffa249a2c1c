#include "net/proxy_environment.hpp"

#include <algorithm>
#include <cstdlib>

#include "util/ascii_case.hpp"

namespace tollgard::net {

namespace {

// An IPv4 address or a bracketed IPv6 one: libcurl compares those as addresses, so only the
// same text certainly matches.
bool is_address(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  return !host.empty() && std::all_of(host.begin(), host.end(),
                                      [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Whether one no_proxy entry names the host, as libcurl reads entries for host names: a
// leading and a trailing dot are ignored, and "example.com" covers "www.example.com" but not
// "nonexample.com".
bool names_host(std::string_view entry, std::string_view host) {
  if (is_address(host)) {
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    return entry == host;
  }
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (entry.size() == host.size()) return equals_ignoring_case(entry, host);
  if (entry.size() > host.size()) return false;
  const std::size_t start = host.size() - entry.size();
  return host[start - 1] == '.' && equals_ignoring_case(entry, host.substr(start));
}

}  // namespace

ProxyEnvironment ProxyEnvironment::from_environment() {
  ProxyEnvironment environment;
  const char* lower_http = std::getenv("http_proxy");
  const char* upper_http = std::getenv("HTTP_PROXY");
  if (lower_http == nullptr && upper_http != nullptr && *upper_http != '\0') {
    environment.upper_case_http_proxy = std::string(upper_http);
  }
  environment.http_proxy = lower_http != nullptr || upper_http != nullptr ||
                           std::getenv("all_proxy") != nullptr ||
                           std::getenv("ALL_PROXY") != nullptr;
  environment.https_proxy =
      std::getenv("https_proxy") != nullptr || std::getenv("HTTPS_PROXY") != nullptr ||
      std::getenv("all_proxy") != nullptr || std::getenv("ALL_PROXY") != nullptr;
  const char* no_proxy = std::getenv("no_proxy");
  if (no_proxy == nullptr) no_proxy = std::getenv("NO_PROXY");
  if (no_proxy != nullptr) environment.no_proxy = no_proxy;
  return environment;
}

bool ProxyEnvironment::is_direct(std::string_view host, bool is_http) const {
  if (!(is_http ? http_proxy : https_proxy)) return true;
  if (no_proxy == "*") return true;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    const auto end = rest.find_first_of(", \t");
    const std::string_view entry = rest.substr(0, end);
    if (names_host(entry, host)) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace tollgard::net
