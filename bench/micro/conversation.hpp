#pragma once
// The 2 MiB conversation of 400 messages the request benchmarks share: a system prompt, user
// turns of prose and code, assistant turns, tool calls and tool answers. Deterministic, and
// free of any credential.
#include <cstdint>
#include <string>
#include <vector>

#include "types/chat_request.hpp"

namespace tollgard::bench {

using namespace tollgard::types;

inline constexpr std::size_t kMessages = 400;
inline constexpr std::size_t kTargetBytes = 2 * 1024 * 1024;

// Deterministic text pieces: prose with a little non-ASCII, code with quotes, backslashes
// and line breaks (escaped in JSON), and tool arguments that are JSON inside a string.
inline std::string prose(std::uint32_t& seed, std::size_t bytes) {
  static const char* const kWords[] = {
      "the",    "gateway",   "relays", "requests", "to",       "a",       "local",
      "model",  "when",      "the",    "intent",   "is",       "simple",  "otherwise",
      "remote", "providers", "answer", "café",     "naïve",    "日本語",  "résumé",
      "über",   "→",         "🚀",      "✓",        "function", "returns", "error"};
  std::string out;
  while (out.size() < bytes) {
    seed = seed * 1664525u + 1013904223u;
    out += kWords[(seed >> 8) % (sizeof kWords / sizeof kWords[0])];
    out += (seed >> 20) % 17 == 0 ? ".\n" : " ";
  }
  return out;
}

inline std::string code_block(std::uint32_t& seed, std::size_t bytes) {
  std::string out = "```cpp\n";
  while (out.size() < bytes) {
    seed = seed * 1664525u + 1013904223u;
    out +=
        "    if (auto r = decode(\"input\\n\"); !r) {\n"
        "        log::error(\"tollgard\", \"failed: {}\", r.error());\t// tab\n"
        "        return path + \"\\\\\" + std::to_string(";
    out += std::to_string(seed % 1000);
    out += ");\n    }\n";
  }
  out += "```\n";
  return out;
}

inline ChatCompletionRequest conversation() {
  ChatCompletionRequest r;
  r.model = "claude-sonnet-4";
  r.temperature = 0.2f;
  r.max_tokens = 4096;
  r.stream = true;
  r.stream_options = StreamOptions{true};
  std::uint32_t seed = 42;
  // A quarter of the messages are short tool calls; this brings the body just under 2 MiB.
  const std::size_t per_message = kTargetBytes * 6 / 5 / kMessages;

  ChatMessage system;
  system.role = MessageRole::system;
  system.content = MessageContent(prose(seed, 6000));
  r.messages.push_back(std::move(system));

  for (std::size_t i = 1; r.messages.size() < kMessages; ++i) {
    ChatMessage m;
    switch (i % 4) {
      case 1:
        m.role = MessageRole::user;
        m.content = MessageContent(prose(seed, per_message / 3) + "\n" +
                                   code_block(seed, per_message * 2 / 3));
        break;
      case 2: {
        m.role = MessageRole::assistant;
        m.content_presence = ContentPresence::null;
        std::string args = R"({"path":"src/server/chat/entry.cpp","pattern":")" + prose(seed, 200) +
                           R"(","context":3})";
        m.tool_calls = std::vector<ToolCall>{
            ToolCall{"call_" + std::to_string(i), "function", {"grep", std::move(args)}}};
        break;
      }
      case 3:
        m.role = MessageRole::tool;
        m.tool_call_id = "call_" + std::to_string(i - 1);
        m.content = MessageContent(code_block(seed, per_message));
        break;
      default:
        m.role = MessageRole::assistant;
        m.content = MessageContent(prose(seed, per_message));
        break;
    }
    r.messages.push_back(std::move(m));
  }
  r.tools = std::vector<Tool>{
      Tool{
          "function",
          ToolFunction{
              "grep", "Search the repository",
              JsonValue{
                  R"({"type":"object","properties":{"path":{"type":"string"},"pattern":{"type":"string"},"context":{"type":"integer","minimum":0}},"required":["pattern"]})"}}},
      Tool{"function", ToolFunction{"read_file", std::nullopt, std::nullopt}}};
  r.tool_choice = ToolChoice(std::string("auto"));
  r.extra.push_back({"metadata", JsonValue{R"({"session":"abc","turn":400})"}});
  return r;
}

}  // namespace tollgard::bench
