#pragma once
#include <optional>
#include <string>

#include "server/chat/upstream_call.hpp"

namespace tollgard::server::chat {

// Sends a non-streaming request to the local model server as it is and relays the answer,
// whatever its status. Only a failure to reach the server or read its answer is an error
// (Upstream); the caller decides whether to fall back.
net::awaitable<FlowResult> local_llm_passthrough(StatePtr state,
                                                 types::ChatCompletionRequest request,
                                                 std::optional<std::string> profile);

}  // namespace tollgard::server::chat
