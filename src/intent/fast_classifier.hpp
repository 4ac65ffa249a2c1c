#pragma once
// The keyword classifier of the routing decision: no network, no state, no configuration.
#include <span>

#include "types/chat_request.hpp"
#include "types/intent.hpp"

namespace tollgard::intent {

class FastClassifier {
 public:
  FastClassifier() = delete;

  // Classifies the newest message whose role is user (newer messages of other roles are
  // ignored) by fixed keyword groups tested in a fixed order; the first group with a keyword
  // anywhere in the Unicode lower-cased text decides. Never fails: a missing or empty user
  // message and text without any keyword give UNKNOWN with confidence 0.3. Safe to call from
  // any number of threads at once.
  static types::IntentClassification classify_fast(std::span<const types::ChatMessage> messages);
};

}  // namespace tollgard::intent
