#pragma once
// The label values the gateway's metrics are kept under. Each is a small enumeration with its
// text as it appears in the exposition and the dashboard's data.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tollgard::server::metrics {

// The upstream that answered a chat request; a request that fell back was answered remotely.
enum class Route : std::uint8_t { local, remote, bypass };
inline constexpr std::size_t kRoutes = 3;
inline constexpr std::array<Route, kRoutes> kAllRoutes = {Route::local, Route::remote,
                                                          Route::bypass};

// How a chat request ended. A request is `answered` when the upstream's answer (status below
// 400) reached the client whole; an upstream status of 400 and above is relayed and counted by
// its class. `client_gone`: the client left before its answer was written whole. `failed`:
// an upstream failure that is neither a refused connection nor a time-out (a broken answer,
// a stream cut mid-way). `refused`: after an attempt at the local model, the gateway refused to
// send the request on (a spend limit or the spend store stopped its fallback, 429 or 503).
enum class Outcome : std::uint8_t {
  answered,
  upstream_4xx,
  upstream_5xx,
  connect_failure,
  timeout,
  client_gone,
  failed,
  refused,
};
inline constexpr std::size_t kOutcomes = 8;

// Why a request was refused before any upstream was tried; each reason answers with one status
// (invalid_request with 400, 415 or 422).
enum class Refusal : std::uint8_t {
  header_too_large,         // 431, the head over the server's limit
  body_too_large,           // 413
  host_not_allowed,         // 421, server.allowed_hosts
  origin_not_allowed,       // 403, server.allowed_origins
  invalid_request,          // a chat body that is no chat request
  unauthorized,             // 401
  secret_refused,           // 403, the boundary guard's block
  limit_exceeded,           // 429, a spend limit
  spend_store_unavailable,  // 503, the spend store with on_store_error: refuse
};

// What made a request planned for the local model go to the remote upstream instead.
enum class FallbackKind : std::uint8_t { connect, context_overflow };
inline constexpr std::size_t kFallbackKinds = 2;

constexpr std::string_view to_string(Route route) {
  switch (route) {
    case Route::local:
      return "local";
    case Route::remote:
      return "remote";
    case Route::bypass:
      return "bypass";
  }
  return "remote";
}

constexpr std::string_view to_string(Outcome outcome) {
  switch (outcome) {
    case Outcome::answered:
      return "answered";
    case Outcome::upstream_4xx:
      return "upstream_4xx";
    case Outcome::upstream_5xx:
      return "upstream_5xx";
    case Outcome::connect_failure:
      return "connect_failure";
    case Outcome::timeout:
      return "timeout";
    case Outcome::client_gone:
      return "client_gone";
    case Outcome::failed:
      return "failed";
    case Outcome::refused:
      return "refused";
  }
  return "failed";
}

constexpr std::string_view to_string(Refusal reason) {
  switch (reason) {
    case Refusal::header_too_large:
      return "header_too_large";
    case Refusal::body_too_large:
      return "body_too_large";
    case Refusal::host_not_allowed:
      return "host_not_allowed";
    case Refusal::origin_not_allowed:
      return "origin_not_allowed";
    case Refusal::invalid_request:
      return "invalid_request";
    case Refusal::unauthorized:
      return "unauthorized";
    case Refusal::secret_refused:
      return "secret_refused";
    case Refusal::limit_exceeded:
      return "limit_exceeded";
    case Refusal::spend_store_unavailable:
      return "spend_store_unavailable";
  }
  return "invalid_request";
}

constexpr std::string_view to_string(FallbackKind kind) {
  switch (kind) {
    case FallbackKind::connect:
      return "connect";
    case FallbackKind::context_overflow:
      return "context_overflow";
  }
  return "connect";
}

// The outcome of an upstream answer with this status that reached the client whole.
constexpr Outcome outcome_of_status(unsigned status) {
  if (status >= 500) return Outcome::upstream_5xx;
  if (status >= 400) return Outcome::upstream_4xx;
  return Outcome::answered;
}

}  // namespace tollgard::server::metrics
