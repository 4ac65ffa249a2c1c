/*
 * Turns request headers into a client identity in steps: header value, then token, then matching
 * profile, each absent when the one before it is. The results are views into the headers and the
 * configuration, so nothing is copied. Whether profiles are configured decides if a missing match
 * refuses the request.
 */
#include "server/auth.hpp"

namespace tollgard::server {

std::optional<std::string_view> client_authorization(const net::Headers& headers) {
  return net::find_visible_header(headers, "authorization");
}

std::optional<std::string_view> client_token(std::optional<std::string_view> authorization) {
  if (!authorization) return std::nullopt;
  const std::string_view value = *authorization;
  if (value.starts_with("Bearer ") || value.starts_with("bearer ")) return value.substr(7);
  return std::nullopt;
}

std::optional<ClientProfile> find_profile(const config::Config& config,
                                          std::optional<std::string_view> token) {
  if (!token) return std::nullopt;
  std::optional<ClientProfile> found;
  // Every key is compared, also after a match, so that the time taken does not tell which
  // entry matched.
  for (const auto& profile : config.api_key_profiles) {
    // The comparison stands before !found: swapped, && would skip it once a match is found. With
    // duplicate keys the first profile wins.
    if (keys_equal(profile.key, *token) && !found) {
      found =
          ClientProfile{profile.name, profile.skip_intent_classification, profile.boundary_action};
    }
  }
  return found;
}

error::Error unauthorized_client() {
  return error::Error::unauthorized("Invalid or missing API key");
}

Result<ClientIdentity, error::Error> authenticate(const net::Headers& headers,
                                                  const config::Config& config) {
  ClientIdentity identity;
  identity.authorization = client_authorization(headers);
  identity.token = client_token(identity.authorization);
  // With authentication off the identity still carries the authorization and token, whatever they
  // hold, and no profile.
  if (config.api_key_profiles.empty()) return identity;
  identity.profile = find_profile(config, identity.token);
  if (!identity.profile) return unauthorized_client();
  return identity;
}

Result<Ok, error::Error> check_auth(const net::Headers& headers, const config::Config& config) {
  if (config.api_key_profiles.empty()) return Ok{};
  // Only the verdict leaves here; the identity and its views are dropped.
  if (auto identity = authenticate(headers, config); !identity) return std::move(identity).error();
  return Ok{};
}

}  // namespace tollgard::server
