#pragma once
#include "server/chat/upstream_call.hpp"

namespace tollgard::server::chat {

// Serves a streaming request: routes it (fast routing to the local model when it qualifies),
// sends it with `stream_options.include_usage` unless the client chose, and answers with the
// upstream's event stream relayed through the tap. A classified-local request falls back to the
// remote side once, when the local server cannot be reached or rejects the conversation as too
// long for its context.
net::awaitable<FlowResult> stream_chat_completions(StatePtr state,
                                                   types::ChatCompletionRequest request,
                                                   ClientCredentials client);

}  // namespace tollgard::server::chat
