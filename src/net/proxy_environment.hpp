#pragma once
// The proxy settings of the process environment, read once when the outbound client is made.
// libcurl applies them to the transfers it carries; the client asks is_direct() to know whether
// a request may take the pooled HTTP/1.1 path instead.
#include <optional>
#include <string>
#include <string_view>

namespace tollgard::net {

struct ProxyEnvironment {
  // HTTP_PROXY, used for http:// targets when http_proxy is unset (libcurl reads only the
  // lower-case name, a guard for CGI programs, which the gateway is not).
  std::optional<std::string> upper_case_http_proxy;
  // A variable that may name a proxy for http:// targets is set (http_proxy, HTTP_PROXY,
  // all_proxy, ALL_PROXY), even to an empty value.
  bool http_proxy = false;
  // The same for https:// targets (https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY).
  bool https_proxy = false;
  // no_proxy, or NO_PROXY when no_proxy is unset (libcurl's order).
  std::string no_proxy;

  static ProxyEnvironment from_environment();

  // True when a request to host (over http:// or https://) certainly goes without a proxy:
  // none is set for its scheme, or no_proxy names the host by a rule libcurl applies alike
  // ("*", the host itself, or a domain it belongs to). Anything less certain (address ranges,
  // say) is left to libcurl.
  bool is_direct(std::string_view host, bool is_http) const;
};

}  // namespace tollgard::net
