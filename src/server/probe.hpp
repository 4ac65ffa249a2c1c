#pragma once
// The reachability probe: after a failed remote send, tells the operator in the log whether
// the upstream's host accepts TCP connections at all. Diagnostic only: it changes no state and
// nothing waits for it.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace tollgard::server {

inline constexpr std::chrono::milliseconds kProbeTimeLimit{5000};

// Starts a detached task on `executor` and returns at once, before any network activity.
// `address` is "host:port" (the host a name, an IPv4 literal or a bracketed IPv6 literal).
// Within `time_limit`, which covers resolution and connecting, the task resolves the address
// and tries each resolved socket address in turn; it then logs one line (target
// "tollgard::server") and closes the connection without sending anything:
//   INFO  "TCP probe {address} → reachable"
//   ERROR "TCP probe {address} → unreachable: {error}" (the last attempt's error, or
//         "could not resolve to any address" when the name resolves to nothing)
//   ERROR "TCP probe {address} → timed out ({limit}s)"
// Several probes, also of one address, may run at once; they share nothing.
// The address probed after a failed remote stream: the base URL's host and any port, with
// ":443" after it. User information in the URL ("user:password@") is left out, so that a
// credential written into a configured URL never reaches the log.
std::string probe_address_of(std::string_view base_url);

void probe_upstream(const boost::asio::any_io_executor& executor, std::string address,
                    std::chrono::milliseconds time_limit = kProbeTimeLimit);

}  // namespace tollgard::server
