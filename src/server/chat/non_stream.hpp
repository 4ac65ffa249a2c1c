#pragma once
#include "server/chat/upstream_call.hpp"

namespace tollgard::server::chat {

// Routes a request that is neither streamed nor bypassed: fast routing to the local model when
// the conversation qualifies (falling back to the remote call when the local server cannot be
// reached), the local server for a request naming the local model, the remote call otherwise.
net::awaitable<FlowResult> route_non_stream(StatePtr state, types::ChatCompletionRequest request,
                                            ClientCredentials client);

// The remote call: sends the request to the upstream chosen for its model and client, reads the
// whole answer, counts it and relays status and body unchanged.
net::awaitable<FlowResult> non_stream_chat_completions(StatePtr state,
                                                       types::ChatCompletionRequest request,
                                                       ClientCredentials client);

// The bypass path: the same remote call without routing, counted as bypass traffic.
net::awaitable<FlowResult> upstream_passthrough(StatePtr state,
                                                types::ChatCompletionRequest request,
                                                ClientCredentials client);

}  // namespace tollgard::server::chat
