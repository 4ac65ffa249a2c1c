#pragma once
// The plan of one chat request: which upstream is tried first, whether and on which failure it
// falls back to the remote upstream, the request each target receives, and whose credentials
// go with it. Every routing choice of the chat flows is made here; the flows only run a plan.
#include <optional>
#include <string>
#include <vector>

#include "boundary/guard.hpp"
#include "config/config.hpp"
#include "server/chat/upstream_call.hpp"
#include "types/chat_request.hpp"
#include "types/intent.hpp"

namespace tollgard::server::chat {

enum class Target { local, remote };

// What makes a first attempt at the local server give way to the remote upstream.
enum class Fallback {
  none,                    // the first attempt is remote, or the client named the local model
  on_failure,              // a whole answer: the local server could not be reached or read
  on_connect_or_overflow,  // a stream: no connection, or the conversation exceeds its context
};

// How the request is answered: the whole answer at once, or as an event stream.
enum class Delivery { whole, stream };

// What the boundary guard decided for a request whose remote-bound messages hold secrets.
struct SecretsVerdict {
  config::BoundaryAction action = config::BoundaryAction::audit;
  boundary::Inspection inspection;
  // Planned remote under `block`: answered 403, nothing is sent anywhere.
  bool refused = false;
  // Kept on the local model (under `local`, or `block` of a request planned local): a local
  // failure of any kind is answered 503, never by the remote side.
  bool local_only = false;
};

struct RoutingPlan {
  Delivery delivery = Delivery::whole;
  // A non-streaming request the client sent past the routing: remote, counted as bypass.
  bool bypass = false;
  Target first = Target::remote;
  Fallback fallback = Fallback::none;
  // The request as the first target receives it: for fast routing to the local model, the
  // local model's name and the messages that fit its context.
  types::ChatCompletionRequest request;
  // The model the client asked for, shown as the upstream names it: what a remote attempt
  // asks for and what its statistics count.
  std::string client_model;
  // The client's own messages, kept aside only where fast routing gave the local model fewer
  // of them; a fallback sends these.
  std::optional<std::vector<types::ChatMessage>> client_messages;
  ClientCredentials client;
  // Whether the boundary guard scanned the request, and what it decided when it found secrets.
  bool secrets_scanned = false;
  std::optional<SecretsVerdict> secrets;
  // Fast routing's classification, when fast routing decided the request.
  std::optional<types::IntentClassification> classification;
  // The request's metrics trace, set by the chat entry; the flows tell it what happens.
  TracePtr trace;

  bool keeps_secrets_local() const { return secrets && secrets->local_only; }
  bool explicit_local() const { return first == Target::local && fallback == Fallback::none; }
};

// The fast-local decision. Absent when the request names the local model already, its intent
// is not listed in `routing.fast_local_intents`, or the confidence is below the threshold.
// Otherwise the classification and the messages that fit three quarters of the local context
// (possibly none).
struct FastRoute {
  types::IntentClassification classification;
  std::vector<types::ChatMessage> kept;
};
std::optional<FastRoute> decide_fast_route(const config::Config& config,
                                           const types::ChatCompletionRequest& request);

// Decides the plan of a request that passed authentication. Logs the fast-routing decision.
// With a guard, a request the plan may send remote is scanned for secrets, and the plan
// follows the action they call for: the remote side gets a redacted copy, is never tried, or
// the request is refused.
RoutingPlan plan_route(const config::Config& config, const boundary::Guard* guard,
                       types::ChatCompletionRequest request, ClientCredentials client, bool bypass);

// The request a fallback sends to the remote upstream: the first attempt's request with the
// client's model and every message the client sent.
types::ChatCompletionRequest remote_fallback_request(RoutingPlan& plan);

}  // namespace tollgard::server::chat
