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
// (callers that count them use 0). Texts up to 64 KiB are parsed by one parser per thread
// (not per stream: thousands of mostly idle streams would each hold its buffers); larger ones
// by a parser made for them alone.
std::optional<TokenCounts> extract_usage(std::string_view json);

}  // namespace tollgard::server::chat
