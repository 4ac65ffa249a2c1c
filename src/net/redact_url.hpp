#pragma once
#include <string>
#include <string_view>

namespace tollgard::net {

// The URL as shown in error texts and log lines: a password in its user information is
// replaced by "***", so that credentials written into a configured URL are never shown.
// Anything that is not an absolute URL comes back unchanged.
std::string redact_url(std::string_view url);

}  // namespace tollgard::net
