#pragma once
#include <optional>
#include <string>

#include "server/chat/upstream_call.hpp"

namespace tollgard::server::chat {

// Sends a non-streaming request, already encoded for the local model server, as it is and
// relays the answer (status, body and retry-after headers), whatever its status; counted under
// the local model. Only a failure to
// reach the server or read its answer is an error (Upstream); the caller decides whether to
// fall back.
net::awaitable<FlowResult> local_llm_passthrough(StatePtr state, net::OutboundRequest outbound,
                                                 std::optional<std::string> profile,
                                                 TracePtr trace);

}  // namespace tollgard::server::chat
