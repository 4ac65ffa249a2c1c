/*
 * Checks how a conversation is cut to fit a local model: a context size becomes a token budget,
 * and the budget decides which messages survive. The cases allow two bytes of text per token.
 * System messages are charged first and kept whatever they cost; the others are taken from the
 * newest backwards until one does not fit, and the kept tail is then trimmed to start at a user
 * message. Small builders label the messages so that most results compare as lists of labels.
 */
#include "server/chat/local_budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tollgard::server::chat {
namespace {

using types::ChatMessage;
using types::ContentPresence;
using types::ImagePart;
using types::MessageContent;
using types::MessageRole;
using types::TextPart;

constexpr std::uint64_t kDefaultBudget = 6144;  // three quarters of the default context 8192

// Messages are named by their text's first bytes ("u1:", "s:" ...) so that a result can be
// compared by its labels; the text is padded to the size the case needs.
ChatMessage message(MessageRole role, std::string label, std::size_t size) {
  ChatMessage m;
  m.role = role;
  // The larger of the two sizes is used, so a label is never cut: "u1" with size 10 gets eight
  // dots, while a label already at its size stays as it is.
  label.resize(std::max(size, label.size()), '.');
  m.content = MessageContent(std::move(label));
  return m;
}
ChatMessage user(std::string label, std::size_t size = 10) {
  return message(MessageRole::user, std::move(label), size);
}
ChatMessage assistant(std::string label, std::size_t size = 10) {
  return message(MessageRole::assistant, std::move(label), size);
}
ChatMessage system(std::string label, std::size_t size = 10) {
  return message(MessageRole::system, std::move(label), size);
}
ChatMessage tool(std::string label, std::size_t size = 10) {
  return message(MessageRole::tool, std::move(label), size);
}

std::string label_of(const ChatMessage& m) {
  if (!m.content.is_text()) return "parts";
  if (m.content_presence != ContentPresence::present) return "no-content";
  const std::string text = m.content.text_content();
  // Cuts at the first padding dot, so a label must not contain one itself. Text without a dot
  // gives npos and comes back whole, which is how the unpadded accent labels compare in full.
  return text.substr(0, text.find_first_of(".", 0));
}

std::vector<std::string> labels(const std::vector<ChatMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(label_of(m));
  return out;
}

TEST(LocalBudget, TokenBudgetIsThreeQuartersOfTheContextRoundedDown) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const std::uint64_t context :
       {0ull, 1ull, 2ull, 3ull, 4ull, 5ull, 7ull, 8192ull, 32769ull, 1ull << 61}) {
    // The product is taken before the shift: 5 gives 15 >> 2 = 3. The largest context in this
    // list, 2^61, still fits after tripling; bigger ones would wrap in this formula, so they get
    // literal results below.
    EXPECT_EQ(local_token_budget(context), context * 3 >> 2) << context;
  }
  EXPECT_EQ(local_token_budget(8192), kDefaultBudget);
  // where context × 3 no longer fits in 64 bits: 3 × (2^62 − 1) + 3 × 3 / 4
  EXPECT_EQ(local_token_budget(kMax), 0xBFFF'FFFF'FFFF'FFFFull);
  // A wrapped product would be 3 × 2^63 mod 2^64 = 2^63 and give 2^61, a third of the right
  // answer.
  EXPECT_EQ(local_token_budget(1ull << 63), 3ull << 61);
}

TEST(LocalBudget, KeepsTheNewestMessagesThatFit) {
  auto accents = [](std::size_t n) {
    std::string s;
    // This letter takes two bytes in UTF-8, so n letters make a string of 2n bytes.
    for (std::size_t i = 0; i < n; ++i) s += "\u00E9";
    return s;
  };
  struct Case {
    std::string_view name;
    std::uint64_t budget;
    std::vector<ChatMessage> messages;
    std::vector<std::string> kept;
  };
  // The default budget allows 12288 bytes. A message other than a system one costs its text plus
  // 200, so 12088 just fits; system text is charged without the 200, hence 88 + 12000 + 200 is
  // exactly full. With 315 tokens, u2, t1 and a1 cost 210 each and use up the 630 bytes, u1 is
  // left out, and then a1 and t1 go because the tail must start at a user message.
  const Case cases[] = {
      {"everything fits (900 of 12288)",
       kDefaultBudget,
       {user("u1", 100), assistant("a1", 100), user("u2", 100)},
       {"u1", "a1", "u2"}},
      {"size plus overhead equal to the byte budget is kept",
       kDefaultBudget,
       {user("u", 12088)},
       {"u"}},
      {"one byte more is dropped", kDefaultBudget, {user("u", 12089)}, {}},
      {"sizes count bytes, not characters: 6044 two-byte letters are 12088 bytes",
       kDefaultBudget,
       {user(accents(6044), 12088)},
       {accents(6044)}},
      {"sizes count bytes, not characters: one letter more is one byte over",
       kDefaultBudget,
       {user("u" + accents(6044), 12089)},
       {}},
      {"the system size comes off the budget: exactly full",
       kDefaultBudget,
       {system("s", 88), user("u", 12000)},
       {"s", "u"}},
      {"the system size comes off the budget: one byte over",
       kDefaultBudget,
       {system("s", 88), user("u", 12001)},
       {"s"}},
      {"budget 0 keeps only system messages",
       0,
       {system("s"), user("u1"), assistant("a1"), user("u2")},
       {"s"}},
      {"the walk stops at the first message that does not fit",
       kDefaultBudget,
       {user("u1"), user("u2", 20000), user("u3")},
       {"u3"}},
      {"leading assistant and tool messages are dropped",
       315,  // 630 bytes: the newest three messages of 10 + 200
       {user("u1"), assistant("a1"), tool("t1"), user("u2")},
       {"u2"}},
      {"a tail that starts with an assistant message starts at its first user message",
       315,
       {user("A"), assistant("B"), user("C"), assistant("D")},
       {"C", "D"}},
      {"a tail without a user message is emptied",
       kDefaultBudget,
       {user("u", 12089), assistant("a", 10)},
       {}},
      {"system messages move to the front, in input order",
       kDefaultBudget,
       {user("u1"), system("s1"), assistant("a1"), system("s2"), user("u2")},
       {"s1", "s2", "u1", "a1", "u2"}},
      {"system messages over the whole budget are all kept",
       100,
       {system("s1", 150), system("s2", 150), user("u")},
       {"s1", "s2"}},
      {"system messages exactly filling the budget leave nothing for others",
       100,
       {system("s1", 200), user("u", 1)},
       {"s1"}},
      {"a budget too large to double keeps everything",
       std::numeric_limits<std::uint64_t>::max(),
       {user("u1", 5000), system("s"), assistant("a1", 5000), user("u2", 5000)},
       {"s", "u1", "a1", "u2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(labels(truncate_for_local(c.messages, c.budget)), c.kept) << c.name;
  }
}

TEST(LocalBudget, PartsCountTheirJoinedTextAndImagesNothing) {
  auto parts_message = [](MessageContent::Parts parts) {
    ChatMessage m;
    m.role = MessageRole::user;
    m.content = MessageContent(std::move(parts));
    return m;
  };
  const ImagePart image{{"data:image/png;base64,AAAA", std::nullopt}};
  // "a"×100, image, "b"×99 joins to 100 + 1 + 99 = 200 bytes; with the overhead 400 = 2 × 200
  const auto joined_200 =
      parts_message({TextPart{std::string(100, 'a')}, image, TextPart{std::string(99, 'b')}});
  // One more "b" makes 201 + 200 = 401 bytes, one over the 400 that 200 tokens allow.
  const auto joined_201 =
      parts_message({TextPart{std::string(100, 'a')}, image, TextPart{std::string(100, 'b')}});
  // The two checks below sit on a boundary only if the join really gives 200 bytes, so the test
  // stops here otherwise.
  ASSERT_EQ(joined_200.content.text_content().size(), 200u);
  EXPECT_EQ(truncate_for_local(std::span(&joined_200, 1), 200).size(), 1u);
  EXPECT_EQ(truncate_for_local(std::span(&joined_201, 1), 200).size(), 0u);

  // images only, and an assistant turn with tool calls but no content, cost the overhead alone
  ChatMessage tool_call_turn;
  tool_call_turn.role = MessageRole::assistant;
  tool_call_turn.content_presence = ContentPresence::missing;
  tool_call_turn.tool_calls = std::vector<types::ToolCall>{{"call_1", "function", {"ls", "{}"}}};
  const std::vector<ChatMessage> conversation = {parts_message({image, image}), tool_call_turn};
  EXPECT_EQ(truncate_for_local(conversation, 200).size(), 2u);
  // 398 bytes hold one overhead of 200 but not two. The assistant turn is newer and is taken
  // first, then dropped again because no user message precedes it.
  EXPECT_EQ(truncate_for_local(conversation, 199).size(), 0u);  // only the assistant turn fits
}

TEST(LocalBudget, KeptMessagesAreCompleteCopiesAndTheInputIsUnchanged) {
  ChatMessage named = user("u1");
  named.name = "alice";
  named.extra = {{"cache_control", {R"({"type":"ephemeral"})"}}};
  ChatMessage call_turn;
  call_turn.role = MessageRole::assistant;
  call_turn.content_presence = ContentPresence::null;
  call_turn.tool_calls =
      std::vector<types::ToolCall>{{"call_1", "function", {"ls", R"({"path":"."})"}}};
  ChatMessage result = tool("t1");
  result.tool_call_id = "call_1";
  // The system message is already first and a user message follows it, so neither the reordering
  // nor the trimming changes anything and the result can be compared with the whole input.
  const std::vector<ChatMessage> input = {system("s"), named, call_turn, result};
  // This copy would reveal a message whose contents were moved out of the input instead of copied.
  const std::vector<ChatMessage> before = input;

  const auto kept = truncate_for_local(input, kDefaultBudget);
  EXPECT_EQ(kept, input);
  EXPECT_EQ(input, before);
}

}  // namespace
}  // namespace tollgard::server::chat
