#include "boundary/request_scan.hpp"

#include <algorithm>
#include <cassert>
#include <map>

#include "boundary/redaction.hpp"

namespace tollgard::boundary {

std::string_view to_string(Field field) {
  switch (field) {
    case Field::content:
      return "content";
    case Field::content_part:
      return "content_part";
    case Field::name:
      return "name";
    case Field::tool_call_arguments:
      return "tool_call_arguments";
  }
  return "content";
}

RequestFindings scan_request(const SecretScanner& scanner,
                             const types::ChatCompletionRequest& request) {
  return scan_messages(scanner, request.messages);
}

RequestFindings scan_messages(const SecretScanner& scanner,
                              std::span<const types::ChatMessage> messages) {
  RequestFindings result;
  std::string scratch;
  const auto scan_text = [&](std::size_t message, Field field, std::size_t item,
                             std::string_view text) {
    if (text.empty()) return;
    for (const Finding& finding : scanner.scan(text)) {
      result.findings.push_back(FieldFinding{message, field, item, finding});
    }
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const types::ChatMessage& message = messages[i];
    // Fields in the order a message is written out: content, name, tool calls.
    if (message.content_presence == types::ContentPresence::present) {
      if (message.content.is_text()) {
        scan_text(i, Field::content, 0, message.content.text().text(scratch));
      } else {
        const auto& parts = message.content.parts();
        for (std::size_t j = 0; j < parts.size(); ++j) {
          if (const auto* part = std::get_if<types::TextPart>(&parts[j])) {
            scan_text(i, Field::content_part, j, part->text.text(scratch));
          }
        }
      }
    }
    if (message.role == types::MessageRole::tool && message.name) {
      scan_text(i, Field::name, 0, *message.name);
    }
    if (message.tool_calls) {
      for (std::size_t k = 0; k < message.tool_calls->size(); ++k) {
        scan_text(i, Field::tool_call_arguments, k,
                  (*message.tool_calls)[k].function.arguments.text(scratch));
      }
    }
  }

  std::map<std::string_view, std::size_t> counts;
  for (const FieldFinding& f : result.findings) {
    ++counts[scanner.rule_id(f.finding.rule)];
    if (result.messages.empty() || result.messages.back() != f.message) {
      result.messages.push_back(f.message);
    }
  }
  for (const auto& [id, count] : counts) result.counts.push_back(RuleCount{std::string(id), count});
  return result;
}

types::ChatCompletionRequest redact_request(const SecretScanner& scanner,
                                            types::ChatCompletionRequest request,
                                            const RequestFindings& findings) {
  PlaceholderNumbering numbering;
  std::string scratch;
  std::vector<Finding> group;
  // The text parts of the message being redacted, copied once and put back when its last
  // finding is done (MessageContent hands out its parts read-only).
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t parts_of = kNone;
  types::MessageContent::Parts parts;
  const auto put_parts_back = [&] {
    if (parts_of != kNone) {
      request.messages[parts_of].content = types::MessageContent(std::move(parts));
    }
    parts_of = kNone;
  };

  const auto& all = findings.findings;
  for (std::size_t begin = 0; begin < all.size();) {
    // The findings of one field are neighbours: scan_request lists them in request order.
    const FieldFinding& first = all[begin];
    group.clear();
    for (; begin < all.size() && all[begin].message == first.message &&
           all[begin].field == first.field && all[begin].item == first.item;
         ++begin) {
      group.push_back(all[begin].finding);
    }
    if (parts_of != first.message) put_parts_back();

    assert(first.message < request.messages.size());
    types::ChatMessage& message = request.messages[first.message];
    switch (first.field) {
      case Field::content: {
        const std::string_view text = message.content.text().text(scratch);
        message.content =
            types::MessageContent(types::JsonString(redact_text(text, group, scanner, numbering)));
        break;
      }
      case Field::content_part: {
        if (parts_of == kNone) {
          parts = message.content.parts();
          parts_of = first.message;
        }
        auto& text = std::get<types::TextPart>(parts[first.item]).text;
        text = redact_text(text.text(scratch), group, scanner, numbering);
        break;
      }
      case Field::name:
        *message.name = redact_text(*message.name, group, scanner, numbering);
        break;
      case Field::tool_call_arguments: {
        auto& arguments = (*message.tool_calls)[first.item].function.arguments;
        arguments = redact_text(arguments.text(scratch), group, scanner, numbering);
        break;
      }
    }
  }
  put_parts_back();
  return request;
}

}  // namespace tollgard::boundary
