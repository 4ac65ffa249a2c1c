#pragma once
// What the chat route does with the boundary guard's verdict once the plan holds it: the log
// line and counters of a request with secrets, and the two answers the guard gives instead of
// the usual ones. Each names the rule ids, never any part of a secret.
#include <string_view>

#include "error/error.hpp"
#include "server/app_state.hpp"
#include "server/chat/routing_plan.hpp"

namespace tollgard::server::chat {

// Counts the scan, and for a request with findings logs one line (rule ids with counts, the
// message indexes, the action taken) and counts them per rule and action.
void report_secrets(const AppState& state, const RoutingPlan& plan);

// The 403 of a request planned remote under `block`.
error::Error secrets_refused(const SecretsVerdict& verdict);

// The 503 of a request kept local for its secrets when the local model could not serve it
// (`cause`: the failure or the status it answered). Counts it.
error::Error secrets_local_unavailable(const AppState& state, const SecretsVerdict& verdict,
                                       std::string_view cause);

}  // namespace tollgard::server::chat
