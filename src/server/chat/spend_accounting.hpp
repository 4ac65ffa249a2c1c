#pragma once
// The spend ledger as the chat flows use it, each part written once: the prices an answer is
// counted at, and the limit check of a request about to be sent with the answers it gives
// instead. Every function does nothing (or lets the request go) when spend accounting is off.
#include <optional>
#include <string>

#include "config/config.hpp"
#include "net/http_message.hpp"
#include "server/chat/routing_plan.hpp"
#include "server/chat/upstream_call.hpp"
#include "server/spend/ledger.hpp"

namespace tollgard::server::chat {

// The meter of a remote attempt: the prices of the upstream resolve_upstream chose for it.
spend::Meter remote_meter(const AppState& state, const config::UpstreamSelection& selection);
// The meter of a local answer: the reference model's prices value what it saved.
spend::Meter local_meter(const AppState& state);

// The attempt a plan's first target makes: remote (the bypass too) or local.
spend::Attempt first_attempt(const RoutingPlan& plan);

// The limit check of an attempt about to be sent: nothing when it may go, else the answer it
// gets instead, before anything is sent remote. 429 "LIMIT_EXCEEDED" names the limit and the
// profile of the map that refused (never a key) and carries "retry-after" with the seconds
// until every refusing limit lets it through; 503 "SPEND_STORE_UNAVAILABLE" when the store
// cannot be used and on_store_error is refuse. Logs each refusal.
net::awaitable<std::optional<net::Response>> check_spend_limits(StatePtr state,
                                                                std::optional<std::string> profile,
                                                                spend::Attempt attempt);

}  // namespace tollgard::server::chat
