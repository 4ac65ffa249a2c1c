#pragma once
// The chat-completion request as it travels: decoded once when it enters, copied and edited
// by the flows, encoded again for every outbound attempt. Keys the gateway does not define
// are kept on the request and on each message (`extra`) and dropped below them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/json_string.hpp"

namespace tollgard::types {

// A JSON value kept without interpretation, held as compact JSON text: strings escaped the
// writer's way, numbers exactly as the client wrote them. It is written out as it is, so whoever
// builds one must put valid JSON in it (the decoder validates what it keeps).
struct JsonValue {
  std::string json;
  bool operator==(const JsonValue&) const = default;
};

// A key the gateway does not define, with its value; written after the known keys. A key
// given twice in one object is kept once, with its last value.
struct ExtraField {
  std::string key;
  JsonValue value;
  bool operator==(const ExtraField&) const = default;
};
using ExtraFields = std::vector<ExtraField>;

enum class MessageRole { system, user, assistant, tool };
std::string_view to_string(MessageRole role);

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  bool operator==(const ImageUrl&) const = default;
};

struct TextPart {
  JsonString text;
  bool operator==(const TextPart&) const = default;
};
struct ImagePart {
  ImageUrl image_url;
  bool operator==(const ImagePart&) const = default;
};
using ContentPart = std::variant<TextPart, ImagePart>;

class MessageContent {
 public:
  using Parts = std::vector<ContentPart>;

  MessageContent() = default;
  explicit MessageContent(JsonString text) : value_(std::move(text)) {}
  explicit MessageContent(Parts parts) : value_(std::move(parts)) {}

  bool is_text() const { return value_.index() == 0; }
  const JsonString& text() const { return std::get<0>(value_); }
  const Parts& parts() const { return std::get<1>(value_); }

  // The plain text: the string itself, or the text parts joined by "\n" (images add nothing).
  std::string text_content() const;
  // The byte length of text_content() without building it.
  std::uint64_t text_size() const;
  // Whether `needle` occurs in text_content() as a contiguous run of bytes.
  bool contains(std::string_view needle) const;

  bool operator==(const MessageContent&) const = default;

 private:
  std::variant<JsonString, Parts> value_;
};

struct ToolFunction {
  std::string name;
  // Clients commonly send functions without description or parameters; both are optional.
  std::optional<JsonString> description;
  // Absent when the client left the key out; an explicit null is kept as the value "null".
  std::optional<JsonValue> parameters;
  bool operator==(const ToolFunction&) const = default;
};

struct Tool {
  std::string type;
  ToolFunction function;
  bool operator==(const Tool&) const = default;
};

struct ToolCallFunction {
  std::string name;
  JsonString arguments;
  bool operator==(const ToolCallFunction&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;
  bool operator==(const ToolCall&) const = default;
};

struct ToolChoiceFunction {
  std::string name;
  bool operator==(const ToolChoiceFunction&) const = default;
};

struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;
  bool operator==(const ToolChoiceObject&) const = default;
};

// Either a mode string ("auto", "none", ...) kept unchanged, or a named function.
using ToolChoice = std::variant<std::string, ToolChoiceObject>;

struct StreamOptions {
  bool include_usage = false;
  bool operator==(const StreamOptions&) const = default;
};

// How a message's "content" key stood in the input, so that it re-encodes the same way.
// Only an assistant message carrying tool_calls may have it null or missing.
enum class ContentPresence { present, null, missing };

struct ChatMessage {
  MessageRole role = MessageRole::user;
  MessageContent content;  // empty text unless content_presence is present
  ContentPresence content_presence = ContentPresence::present;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  ExtraFields extra;

  std::string text_content() const { return content.text_content(); }
  bool operator==(const ChatMessage&) const = default;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<std::vector<std::string>> stop;
  ExtraFields extra;

  bool operator==(const ChatCompletionRequest&) const = default;
};

}  // namespace tollgard::types
