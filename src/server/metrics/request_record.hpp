#pragma once
// What the gateway learnt about one chat request by the time it ended: a plain value that a
// RequestTrace fills in as the request runs and hands to its worker's shard once.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/metrics/labels.hpp"
#include "types/intent.hpp"

namespace tollgard::server::metrics {

// The newest rate-limit values one upstream answer reported for one kind ("requests",
// "tokens", ...), from its x-ratelimit-remaining-KIND and x-ratelimit-limit-KIND headers.
struct RateLimitReading {
  std::string kind;
  std::optional<double> remaining;
  std::optional<double> limit;

  bool operator==(const RateLimitReading&) const = default;
};

// One line of the dashboard's recent routing decisions. Never holds message text.
struct Decision {
  std::chrono::system_clock::time_point time;  // when the request arrived
  std::string model;
  Route route = Route::remote;
  std::optional<types::Intent> intent;  // fast routing's classification, when it ran
  float confidence = 0;
  unsigned status = 0;  // the answer's status; 0 when the client left first
  Outcome outcome = Outcome::answered;
  double seconds = 0;  // from the request's first byte to its end
};

struct RequestRecord {
  Route route = Route::remote;
  Outcome outcome = Outcome::answered;
  std::string model;    // as /stats counts it: the local model's name, or the client's model
  std::string profile;  // the client's key profile; empty when it has none
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::optional<FallbackKind> fallback;
  bool stream_cut = false;
  std::optional<double> first_byte_seconds;  // upstream: request sent to answer head
  std::optional<double> upstream_seconds;    // upstream: request sent to answer end
  std::optional<double> added_seconds;       // the gateway's own time
  std::vector<RateLimitReading> rate_limits;
  Decision decision;
};

}  // namespace tollgard::server::metrics
