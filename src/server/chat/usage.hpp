#pragma once
// Token usage as model servers report it: `usage.prompt_tokens` and `usage.completion_tokens`.
// A count is taken only when it is a JSON integer, not negative, without fraction or exponent,
// that fits 64 bits unsigned.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tollgard::server::chat {

struct TokenCounts {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
};

// Reads usage from JSON texts, reusing its parser's buffers from one text to the next (an
// event stream parses one small document per event).
class UsageReader {
 public:
  UsageReader();
  ~UsageReader();
  UsageReader(UsageReader&&) noexcept;
  UsageReader& operator=(UsageReader&&) noexcept;

  // Absent when the text is not JSON. Counts that are missing or not valid integers are
  // absent in the result (callers that count them use 0).
  std::optional<TokenCounts> read(std::string_view json);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

// Usage of a whole answer body, read once.
std::optional<TokenCounts> extract_usage(std::string_view body);

}  // namespace tollgard::server::chat
