#pragma once
// /health: says that the process is up. Reads no state, takes no lock, cannot fail, and
// answers every method alike.
#include <string>

#include "net/http_message.hpp"

namespace tollgard::server::stats {

// {"service":"tollgard","status":"healthy","version":"<program version>"}
std::string render_health();

net::Response health_handler();

}  // namespace tollgard::server::stats
