#pragma once
// Token usage as model servers report it: `usage.prompt_tokens` and `usage.completion_tokens`.
// A count is taken only when it is a JSON integer, not negative, without fraction or exponent,
// that fits 64 bits unsigned.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tollgard::server::chat {

struct TokenCounts {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
};

// Usage of one JSON text: a whole answer body, or the payload of one event. Absent when the
// text is not JSON. Counts that are missing or not valid integers are absent in the result
// (callers that count them use 0). Keeps nothing: a parser kept per event stream would hold
// about 13 KB (9 KB of it the parser's nesting stacks) for the life of the stream, which for
// thousands of mostly idle streams outweighs the microsecond that making one costs per event.
std::optional<TokenCounts> extract_usage(std::string_view json);

}  // namespace tollgard::server::chat
