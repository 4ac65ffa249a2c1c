#include "intent/fast_classifier.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "intent/first_keyword_group.hpp"
#include "intent/keyword_groups.hpp"

namespace tollgard::intent {
namespace {

using types::ChatMessage;
using types::Intent;
using types::IntentClassification;
using types::MessageContent;
using types::MessageRole;

constexpr float kUnknownConfidence = 0.3f;
constexpr std::string_view kNoUserMessage = "No user message found";
constexpr std::string_view kNoPatternMatched = "No patterns matched, using default";

IntentClassification unknown(std::string_view reasoning) {
  return {Intent::unknown, kUnknownConfidence, std::string(reasoning)};
}

IntentClassification classify_text(std::string_view text) {
  const auto group = first_keyword_group(text);
  if (!group) return unknown(kNoPatternMatched);
  const KeywordGroup& g = kKeywordGroups[*group];
  return {g.intent, g.confidence, std::string(g.reasoning)};
}

}  // namespace

IntentClassification FastClassifier::classify_fast(std::span<const ChatMessage> messages) {
  const auto newest_user =
      std::find_if(messages.rbegin(), messages.rend(),
                   [](const ChatMessage& m) { return m.role == MessageRole::user; });
  if (newest_user == messages.rend()) return unknown(kNoUserMessage);
  const MessageContent& content = newest_user->content;
  if (content.is_text()) {
    if (content.text().empty()) return unknown(kNoUserMessage);
    std::string decoded;  // used only when the text is held with escapes
    return classify_text(content.text().text(decoded));
  }
  // A parts list with at least one part is searched even when it holds no text at all.
  if (content.parts().empty()) return unknown(kNoUserMessage);
  // Lower-casing the joined text equals joining the lower-cased parts: the line feed between
  // parts is neither cased nor case-ignorable, so no context-dependent mapping looks across it.
  return classify_text(content.text_content());
}

}  // namespace tollgard::intent
