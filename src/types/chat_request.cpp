/*
 * Flattens message content, held as one string or as a list of parts, into plain text that can be
 * read, measured or searched, and spells roles in wire form.
 */
#include "types/chat_request.hpp"

namespace tollgard::types {

std::string_view to_string(MessageRole role) {
  switch (role) {
    case MessageRole::system:
      return "system";
    case MessageRole::user:
      return "user";
    case MessageRole::assistant:
      return "assistant";
    case MessageRole::tool:
      return "tool";
  }
  return "user";
}

std::string MessageContent::text_content() const {
  if (is_text()) return text().str();
  std::string out;
  bool first = true;
  for (const auto& part : parts()) {
    if (const auto* t = std::get_if<TextPart>(&part)) {
      // A flag, not out.empty(): an empty first text still gets its separator, so "" and "b" give
      // "\nb".
      if (!first) out.push_back('\n');
      t->text.append_text(out);
      first = false;
    }
  }
  return out;
}

std::uint64_t MessageContent::text_size() const {
  if (is_text()) return text().size();
  std::uint64_t size = 0;
  std::uint64_t texts = 0;
  for (const auto& part : parts()) {
    if (const auto* t = std::get_if<TextPart>(&part)) {
      size += t->text.size();
      ++texts;
    }
  }
  return texts == 0 ? 0 : size + texts - 1;  // one line feed between neighbouring texts
}

bool MessageContent::contains(std::string_view needle) const {
  if (is_text()) {
    std::string scratch;
    return text().text(scratch).find(needle) != std::string_view::npos;
  }
  // Searches the joined text, so a needle holding a line feed can match across two parts.
  return text_content().find(needle) != std::string::npos;
}

}  // namespace tollgard::types
