#pragma once
// /v1/models: the model names clients may send, from the configuration alone: the local model
// first, then every model a remote upstream serves, each name once, its first lister its owner.
// Open to every client; ignores the request; contacts no server.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "net/http_message.hpp"

namespace tollgard::server::catalog {

// The time every entry reports as "created": a fixed value, not a clock reading.
inline constexpr std::uint64_t kModelCreated = 1700000000;
inline constexpr std::string_view kLocalOwner = "tollgard-local";

// {"data":[{"created":…,"id":…,"object":"model","owned_by":…},…],"object":"list"}; names are
// compared byte for byte, so names differing only in case are distinct models.
std::string build_models_list(const config::Config& config);

// The answer carrying a list built by build_models_list. The server builds the list once, as
// the configuration does not change while it runs.
net::Response models_answer(std::string list);
net::Response models_handler(const config::Config& config);

}  // namespace tollgard::server::catalog
