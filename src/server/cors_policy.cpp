/*
 * Decides which browser origins may use the server and writes the matching CORS headers. Without a
 * configured list every origin is allowed and answered with "*"; with one, `admits` tests each
 * "origin" field of a request, `refusal` builds the 403 for a request that failed, and
 * `allow_origin` supplies the value that `add_cors_headers` puts on a response.
 */
#include "server/cors_policy.hpp"

#include <algorithm>

#include "error/error.hpp"
#include "util/authority.hpp"
#include "util/log.hpp"

namespace tollgard::server {

namespace {

// Any "origin" field counts, whatever its bytes: a value that cannot be used cannot be allowed.
template <class Visit>
void for_each_origin(const net::Request& request, Visit visit) {
  for (const auto& header : request.headers) {
    if (header.name == "origin") visit(std::string_view(header.value));
  }
}

}  // namespace

CorsPolicy::CorsPolicy(std::optional<std::vector<std::string>> allowed_origins)
    : listed_(std::move(allowed_origins)) {}

// Both sides are parsed and compared as origins, not as text. An origin that does not parse is
// refused, and a list entry that does not parse matches nothing. An empty list therefore refuses
// every origin, unlike an absent one.
bool CorsPolicy::allows(std::string_view origin) const {
  if (!listed_) return true;
  const auto parsed = parse_origin(origin);
  return parsed && std::any_of(listed_->begin(), listed_->end(), [&](const std::string& entry) {
           const auto allowed = parse_origin(entry);
           return allowed && same_origin(*allowed, *parsed);
         });
}

bool CorsPolicy::admits(const net::Request& request) const {
  if (!listed_) return true;
  // Starts true, so a request without an "origin" field is admitted. With several fields, one
  // disallowed value is enough to refuse the request.
  bool admitted = true;
  for_each_origin(request, [&](std::string_view origin) { admitted = admitted && allows(origin); });
  return admitted;
}

// Meant for a request that `admits` turned down; otherwise no origin is found and the message
// names none.
net::Response CorsPolicy::refusal(const net::Request& request) const {
  std::string_view refused;
  for_each_origin(request, [&](std::string_view origin) {
    if (refused.empty() && !allows(origin)) refused = origin;
  });
  log::warn(log::kServerTarget, "Refused request from origin {} (not in server.allowed_origins)",
            refused);
  return error::error_response(403, "ORIGIN_NOT_ALLOWED",
                               "Origin not allowed: " + std::string(refused));
}

std::optional<std::string> CorsPolicy::allow_origin(const net::Request& request) const {
  if (!listed_) return std::string("*");
  const auto origin = net::find_header(request.headers, "origin");
  // Echoes the request's own value rather than the list entry, and only if its other "origin"
  // fields pass too.
  if (origin && admits(request)) return std::string(*origin);
  return std::nullopt;
}

// "vary" is added even when no origin is allowed, because the answer depends on the request's
// origin either way and a cache must not reuse it for another.
void add_cors_headers(net::Response& response, std::optional<std::string> allow_origin) {
  if (allow_origin) response.set_header("access-control-allow-origin", std::move(*allow_origin));
  // A separate field, so that a "vary" of the handler's own is kept beside it.
  response.headers.push_back(
      {"vary", "origin, access-control-request-method, access-control-request-headers"});
}

// Carries no "access-control-allow-origin"; that comes from `add_cors_headers`.
net::Response cors_preflight_response() {
  net::Response response;
  response.status = 200;
  response.headers.push_back({"access-control-allow-methods", "GET,POST,OPTIONS"});
  response.headers.push_back({"access-control-allow-headers", "*"});
  return response;
}

}  // namespace tollgard::server
