#pragma once
#include "server/chat/routing_plan.hpp"
#include "server/chat/upstream_call.hpp"

namespace tollgard::server::chat {

// Runs the plan of a streaming request and answers with the upstream's event stream relayed
// through the tap. A local first attempt that the plan lets fall back goes to the remote side
// once, when the local server cannot be reached or rejects the conversation as too long for
// its context.
net::awaitable<FlowResult> stream_chat_completions(StatePtr state, RoutingPlan plan);

}  // namespace tollgard::server::chat
