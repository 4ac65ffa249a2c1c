#pragma once
#include <chrono>
#include <cstddef>

#include "net/http_message.hpp"
#include "server/chat/upstream_call.hpp"

namespace tollgard::server::chat {

// Where and when a request arrived (net::Request::worker and received_at), for its metrics.
struct Arrival {
  std::size_t worker = 0;
  std::chrono::steady_clock::time_point received_at;
};

// The chat route: checks the client's key, counts the request, logs it and dispatches to the
// bypass passthrough, the streaming flow or the non-streaming routing. Errors become their
// JSON error answers here.
net::awaitable<net::Response> chat_completions_handler(StatePtr state, net::Headers headers,
                                                       types::ChatCompletionRequest request,
                                                       Arrival arrival);

// Whether the bypass header asks to skip routing: exactly "true" in any letter case.
bool bypass_requested(const net::Headers& headers);

}  // namespace tollgard::server::chat
