#pragma once
// Fitting a conversation into the local model's context before the routing sends it there.
// Sizes are estimated from text length (two bytes per token); no tokenizer is involved.
#include <cstdint>
#include <span>
#include <vector>

#include "types/chat_request.hpp"

namespace tollgard::server::chat {

// Bytes added to the size of every non-system message that the budget considers.
inline constexpr std::uint64_t kMessageOverheadBytes = 200;

// The token budget the routing gives to the local model: three quarters of its context,
// rounded down (6144 for 8192). Exact for every value; no intermediate product can wrap.
std::uint64_t local_token_budget(std::uint64_t max_context);

// A shortened copy of `messages` for the local model: every system message first, in input
// order, then the newest run of other messages whose sizes (text bytes plus the overhead) sum
// to at most twice `token_budget` minus the system messages' size, starting at its first user
// message. The result holds only system messages when none of the others fit, and is empty
// when there are none; the caller decides what that means. Kept messages are complete copies.
std::vector<types::ChatMessage> truncate_for_local(std::span<const types::ChatMessage> messages,
                                                   std::uint64_t token_budget);

}  // namespace tollgard::server::chat
