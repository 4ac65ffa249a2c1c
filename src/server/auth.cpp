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
    if (keys_equal(profile.key, *token) && !found) {
      found = ClientProfile{profile.name, profile.skip_intent_classification};
    }
  }
  return found;
}

Result<Ok, AuthFailure> check_auth(const net::Headers& headers, const config::Config& config) {
  if (config.api_key_profiles.empty()) return Ok{};
  if (find_profile(config, client_token(client_authorization(headers)))) return Ok{};
  return unexpected(AuthFailure{});
}

bool keys_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into an early-exit comparison.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace tollgard::server
