#pragma once
// Client authentication against the configured key profiles. With no profiles configured,
// authentication is off and every request is accepted. Otherwise the "authorization" header
// must carry "Bearer <key>" or "bearer <key>" with the key of some profile, compared byte for
// byte. The parts are exposed one by one because the chat flows need them as well: they
// forward the client authorization and route by the client token and the profile.
#include <optional>
#include <string_view>

#include "config/config.hpp"
#include "net/http_message.hpp"
#include "util/result.hpp"

namespace tollgard::server {

// Every refusal, whatever its reason, is this one failure; callers answer it as the
// Unauthorized error carrying kMessage (401).
struct AuthFailure {
  static constexpr std::string_view kMessage = "Invalid or missing API key";
};

// The client's key profile, as the chat flows use it. Refers into the configuration, which
// outlives every request.
struct ClientProfile {
  std::string_view name;
  bool skip_intent_classification = false;
};

// The first "authorization" value, kept only when every byte is visible ASCII or a tab.
std::optional<std::string_view> client_authorization(const net::Headers& headers);

// The authorization without its leading "Bearer " or "bearer " (exactly these two forms);
// absent for any other beginning and for values shorter than those seven bytes. Not trimmed:
// a second blank becomes the token's first byte.
std::optional<std::string_view> client_token(std::optional<std::string_view> authorization);

// The first profile, in configuration order, whose key equals the token. Every key is
// compared in time independent of its content.
std::optional<ClientProfile> find_profile(const config::Config& config,
                                          std::optional<std::string_view> token);

// Accepts the request when no profiles are configured (the header is then not looked at) or
// when its client token is the key of some profile. Pure; logs nothing.
Result<Ok, AuthFailure> check_auth(const net::Headers& headers, const config::Config& config);

// Byte equality that takes the same time for every content of equal-length texts, so that a
// client cannot find a key byte by byte from response times. Unequal lengths return at once.
bool keys_equal(std::string_view a, std::string_view b);

}  // namespace tollgard::server
