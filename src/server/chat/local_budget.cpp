#include "server/chat/local_budget.hpp"

#include <limits>
#include <variant>

namespace tollgard::server::chat {
namespace {

using types::ChatMessage;
using types::MessageRole;

bool is_system(const ChatMessage& m) { return m.role == MessageRole::system; }

}  // namespace

std::uint64_t local_token_budget(std::uint64_t max_context) {
  return max_context / 4 * 3 + max_context % 4 * 3 / 4;
}

std::vector<ChatMessage> truncate_for_local(std::span<const ChatMessage> messages,
                                            std::uint64_t token_budget) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // A budget too large to double admits everything rather than wrapping to a small one.
  const std::uint64_t byte_budget = token_budget > kMax / 2 ? kMax : token_budget * 2;

  std::uint64_t system_size = 0;
  std::size_t system_count = 0;
  for (const auto& m : messages) {
    if (!is_system(m)) continue;
    system_size += m.content.text_size();
    ++system_count;
  }
  const std::uint64_t remaining = byte_budget > system_size ? byte_budget - system_size : 0;

  // The newest non-system messages that fit form the tail; the first one that does not fit
  // ends it, even if older ones would fit. `tail_begin` is the oldest index in the tail.
  std::size_t tail_begin = messages.size();
  std::uint64_t total = 0;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (is_system(messages[i])) continue;
    total += messages[i].content.text_size() + kMessageOverheadBytes;
    if (total > remaining) break;
    tail_begin = i;
  }
  // The local model must see a user turn first: leading assistant and tool messages go, and a
  // tail without any user message goes entirely.
  while (tail_begin < messages.size() && messages[tail_begin].role != MessageRole::user) {
    ++tail_begin;
  }

  std::size_t tail_count = 0;
  for (std::size_t i = tail_begin; i < messages.size(); ++i)
    tail_count += is_system(messages[i]) ? 0 : 1;

  std::vector<ChatMessage> kept;
  kept.reserve(system_count + tail_count);
  for (const auto& m : messages) {
    if (is_system(m)) kept.push_back(m);
  }
  for (std::size_t i = tail_begin; i < messages.size(); ++i) {
    if (!is_system(messages[i])) kept.push_back(messages[i]);
  }
  return kept;
}

}  // namespace tollgard::server::chat
