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
// a stream cut mid-way).
enum class Outcome : std::uint8_t {
  answered,
  upstream_4xx,
  upstream_5xx,
  connect_failure,
  timeout,
  client_gone,
  failed,
};
inline constexpr std::size_t kOutcomes = 7;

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
  }
  return "failed";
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
