/*
 * Checks how extract_usage reads token counts from an upstream answer, and that it keeps two
 * outcomes apart: text that does not parse gives no result at all, while valid JSON without usable
 * counts gives a result whose fields are empty.
 */
#include "server/chat/usage.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tollgard::server::chat {
namespace {

// usage is inserted as bare JSON after the content, so content_bytes sets how much text comes
// before the counts.
std::string answer_with(std::string_view usage, std::size_t content_bytes = 10) {
  return R"({"choices":[{"message":{"content":")" + std::string(content_bytes, 'x') +
         R"("}}],"usage":)" + std::string(usage) + "}";
}

// An empty prompt or completion means that count must be reported as absent, not as zero.
struct UsageCase {
  const char* name;
  std::string json;
  std::optional<std::uint64_t> prompt;
  std::optional<std::uint64_t> completion;
};

TEST(ExtractUsage, TakesOnlyNonNegativeIntegersWhateverTheSizeOfTheText) {
  // The texts alternate between small and large so that the parser kept for small texts is
  // used again after a large one went to a parser of its own.
  const UsageCase cases[] = {
      {"small", answer_with(R"({"prompt_tokens":3,"completion_tokens":4})"), 3, 4},
      {"over 64 KiB", answer_with(R"({"prompt_tokens":30,"completion_tokens":40})", 100'000), 30,
       40},
      {"small after large", answer_with(R"({"prompt_tokens":5,"completion_tokens":6})"), 5, 6},
      {"over 1 MiB", answer_with(R"({"prompt_tokens":7,"completion_tokens":8})", 1'200'000), 7, 8},
      {"negative, fraction and exponent",
       answer_with(R"({"prompt_tokens":-1,"completion_tokens":2.0})"), std::nullopt, std::nullopt},
      {"exponent", answer_with(R"({"prompt_tokens":1e3,"completion_tokens":9})"), std::nullopt, 9},
      {"largest 64-bit count", answer_with(R"({"prompt_tokens":18446744073709551615})"),
       18446744073709551615ull, std::nullopt},
      {"no usage object", R"({"choices":[]})", std::nullopt, std::nullopt},
  };
  // Each count is judged alone: 1e3 is refused though it equals 1000, yet the 9 beside it is kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto counts = extract_usage(c.json);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(counts->prompt_tokens, c.prompt);
    EXPECT_EQ(counts->completion_tokens, c.completion);
  }
}

// The 70,000 braces exceed 64 KiB, so failure is checked for a large text as well as for short
// ones.
TEST(ExtractUsage, TextThatIsNotJsonHasNoUsage) {
  for (const std::string& text :
       {std::string("[DONE]"), std::string(R"({"usage":{"prompt_tokens":1)"),
        std::string(70'000, '{')}) {
    EXPECT_FALSE(extract_usage(text).has_value()) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace tollgard::server::chat
