#pragma once
// The secret scan of a chat request: everything of it that would leave the machine (the
// text of every message: string content and text parts; tool-call arguments; the name of
// tool messages), each field scanned on its own text, so that no secret is put together
// across two fields. The findings say where and which rule, never the secret.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "boundary/secret_scanner.hpp"
#include "types/chat_request.hpp"

namespace tollgard::boundary {

// The fields scanned, in the order a message is written out.
enum class Field {
  content,              // string content
  content_part,         // a text part of the content; `item` is its index among the parts
  name,                 // the name of a tool message
  tool_call_arguments,  // `item` is the tool call's index
};
std::string_view to_string(Field field);

struct FieldFinding {
  std::size_t message = 0;  // index into request.messages
  Field field = Field::content;
  std::size_t item = 0;  // see Field; 0 for content and name
  Finding finding;       // the rule, and the offsets in the field's text
  bool operator==(const FieldFinding&) const = default;
};

struct RuleCount {
  std::string id;
  std::size_t count = 0;
  bool operator==(const RuleCount&) const = default;
};

struct RequestFindings {
  std::vector<FieldFinding> findings;  // in request order
  std::vector<RuleCount> counts;       // one per rule with findings, ordered by id
  std::vector<std::size_t> messages;   // indexes of the messages with findings, ascending

  bool empty() const { return findings.empty(); }
};

RequestFindings scan_request(const SecretScanner& scanner,
                             const types::ChatCompletionRequest& request);
// The same for the messages alone, which are all that is scanned.
RequestFindings scan_messages(const SecretScanner& scanner,
                              std::span<const types::ChatMessage> messages);

// `request` with each secret that `findings` (scan_request's answer for this request and
// scanner) locates replaced by its placeholder (redaction.hpp), numbered across the whole
// request in request order; every other byte and field kept.
types::ChatCompletionRequest redact_request(const SecretScanner& scanner,
                                            types::ChatCompletionRequest request,
                                            const RequestFindings& findings);

}  // namespace tollgard::boundary
