#pragma once
#include "server/chat/routing_plan.hpp"
#include "server/chat/upstream_call.hpp"

namespace tollgard::server::chat {

// Runs the plan of a request answered whole: the bypass call, the local server (falling back
// to the remote call where the plan allows it), or the remote call.
net::awaitable<FlowResult> route_non_stream(StatePtr state, RoutingPlan plan);

// The remote call: sends the request to the upstream chosen for its model and client, reads the
// whole answer, counts it and relays status and body unchanged.
net::awaitable<FlowResult> non_stream_chat_completions(StatePtr state,
                                                       types::ChatCompletionRequest request,
                                                       ClientCredentials client, TracePtr trace);

// The bypass path: the same remote call without routing, counted as bypass traffic.
net::awaitable<FlowResult> upstream_passthrough(StatePtr state,
                                                types::ChatCompletionRequest request,
                                                ClientCredentials client, TracePtr trace);

}  // namespace tollgard::server::chat
