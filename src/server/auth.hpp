#pragma once
// Client authentication against the configured key profiles. With no profiles configured,
// authentication is off and every request is accepted. Otherwise the "authorization" header
// must carry "Bearer <key>" or "bearer <key>" with the key of some profile, compared byte for
// byte. The parts are exposed one by one because the chat flows need them too: they forward
// the client authorization, route by the client token, and count under the profile's name.
#include <optional>
#include <string_view>

#include "config/config.hpp"
#include "error/error.hpp"
#include "net/http_message.hpp"
#include "util/keys_equal.hpp"
#include "util/result.hpp"

namespace tollgard::server {

// The client's key profile as the chat flows use it. Refers into the configuration, which
// outlives every request.
struct ClientProfile {
  std::string_view name;
  bool skip_intent_classification = false;
  std::optional<config::BoundaryAction> boundary_action;
};

// What a request says about its client. The views refer into the request's headers and the
// configuration, so it lives no longer than the request.
struct ClientIdentity {
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> token;
  std::optional<ClientProfile> profile;  // always absent when no profiles are configured
};

// The first "authorization" value, kept only when every byte is visible ASCII or a tab.
std::optional<std::string_view> client_authorization(const net::Headers& headers);
std::optional<std::string_view> client_authorization(net::Headers&&) = delete;  // would dangle

// The authorization without its leading "Bearer " or "bearer " (exactly these two forms);
// absent for any other beginning and for values shorter than those seven bytes. Not trimmed:
// a second blank becomes the token's first byte.
std::optional<std::string_view> client_token(std::optional<std::string_view> authorization);

// The first profile, in configuration order, whose key equals the token. Every key is
// compared in time independent of its content.
std::optional<ClientProfile> find_profile(const config::Config& config,
                                          std::optional<std::string_view> token);
std::optional<ClientProfile> find_profile(config::Config&&,
                                          std::optional<std::string_view>) = delete;

// The one refusal, whatever its reason: Unauthorized "Invalid or missing API key" (401).
error::Error unauthorized_client();

// The chat entry's check: the client's identity, or the refusal when profiles are configured
// and the client token is no profile's key. Pure; logs nothing.
Result<ClientIdentity, error::Error> authenticate(const net::Headers& headers,
                                                  const config::Config& config);
// The identity would refer into a destroyed temporary.
Result<ClientIdentity, error::Error> authenticate(net::Headers&&, const config::Config&) = delete;
Result<ClientIdentity, error::Error> authenticate(const net::Headers&, config::Config&&) = delete;

// The same test for routes that need only the verdict. With no profiles configured the
// "authorization" header is not looked at.
Result<Ok, error::Error> check_auth(const net::Headers& headers, const config::Config& config);

// Client keys are compared with the one constant-time comparison (util/keys_equal.hpp).
using tollgard::keys_equal;

}  // namespace tollgard::server
