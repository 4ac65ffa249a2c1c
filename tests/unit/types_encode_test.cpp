/*
 * Compares the JSON text from encode_chat_request with whole expected strings, so key order,
 * spacing, escapes and number forms all count. The earlier tests build a ChatCompletionRequest in
 * code from minimal_request and text_message and encode it. The later ones run JSON through
 * decode_chat_request first and encode what it gives back, which ties the two functions together:
 * floats must survive the trip, and strings must come out in the writer's own escaped form. fill
 * builds those later inputs and their expected outputs from the same templates, so the two differ
 * only in how the strings are spelled.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "types/decode_chat_request.hpp"
#include "types/encode_chat_request.hpp"
#include "types/json_writer.hpp"

namespace tollgard::types {
namespace {

// Leaves content_presence at its default, under which content is written even when the text is
// empty: "" gives "content":"" in the output.
ChatMessage text_message(MessageRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent(std::move(text));
  return m;
}

// Leaves every optional field unset and the message list empty, so it encodes to
// {"model":"m","messages":[]}. Expected strings in the tests that use it grow from that base.
ChatCompletionRequest minimal_request() {
  ChatCompletionRequest r;
  r.model = "m";
  return r;
}

TEST(EncodeChatRequest, WritesEveryFieldInRecordOrderWithExtraLast) {
  ChatCompletionRequest r;
  // The fields are set in exactly the reverse of the order they are expected in, so output that
  // followed assignment order would fail. An extra value is JSON text that goes out as it stands,
  // which is why "u" brings its own quotes here while the plain string "gpt" gets them from the
  // encoder.
  r.extra.push_back({"user", JsonValue{R"("u")"}});
  r.stop = std::vector<std::string>{"\n"};
  r.tool_choice = ToolChoice(std::string("auto"));
  r.tools = std::vector<Tool>{
      Tool{"function", ToolFunction{"f", "d", JsonValue{R"({"type":"object"})"}}}};
  r.stream_options = StreamOptions{true};
  r.stream = true;
  // The largest value 32 unsigned bits can hold; a signed 32-bit conversion on the way out would
  // print -1.
  r.max_tokens = 4294967295u;
  r.top_p = 0.9f;
  r.temperature = 0.7f;
  ChatMessage tool = text_message(MessageRole::tool, "out");
  tool.extra.push_back({"x", JsonValue{"[1,{}]"}});
  tool.tool_call_id = "c";
  tool.name = "n";
  r.messages.push_back(text_message(MessageRole::system, "s"));
  r.messages.push_back(std::move(tool));
  r.model = "gpt";
  EXPECT_EQ(
      encode_chat_request(r),
      R"({"model":"gpt","messages":[{"role":"system","content":"s"},)"
      R"({"role":"tool","content":"out","name":"n","tool_call_id":"c","x":[1,{}]}],)"
      R"("temperature":0.7,"top_p":0.9,"max_tokens":4294967295,"stream":true,)"
      R"("stream_options":{"include_usage":true},)"
      R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"}}}],)"
      R"("tool_choice":"auto","stop":["\n"],"user":"u"})");
}

TEST(EncodeChatRequest, LeavesAbsentOptionalFieldsOut) {
  EXPECT_EQ(encode_chat_request(minimal_request()), R"({"model":"m","messages":[]})");
  auto r = minimal_request();
  r.messages.push_back(text_message(MessageRole::user, ""));
  // Absence is decided by whether the optional is set, not by its value: false and an empty list
  // are both set, so they appear as "stream":false and "stop":[].
  r.stream = false;
  r.stop = std::vector<std::string>{};
  EXPECT_EQ(encode_chat_request(r),
            R"({"model":"m","messages":[{"role":"user","content":""}],"stream":false,"stop":[]})");
}

TEST(EncodeChatRequest, WritesContentAsTheClientSentIt) {
  auto r = minimal_request();
  ChatMessage parts;
  parts.role = MessageRole::user;
  parts.content = MessageContent(
      MessageContent::Parts{TextPart{"a"}, ImagePart{ImageUrl{"https://x/y.png", std::nullopt}},
                            ImagePart{ImageUrl{"data:image/png;base64,AA==", "high"}}});
  r.messages.push_back(std::move(parts));
  ChatMessage null_content;
  null_content.role = MessageRole::assistant;
  null_content.content_presence = ContentPresence::null;
  // arguments is a string that happens to hold JSON, so its quotes are escaped on output: {"a":1}
  // becomes "{\"a\":1}". Tool parameters, by contrast, are written as bare JSON.
  null_content.tool_calls = std::vector<ToolCall>{ToolCall{"c1", "function", {"f", R"({"a":1})"}}};
  r.messages.push_back(null_content);
  // Differs from null_content in presence alone, so the pair shows that null writes "content":null
  // while missing drops the key. The push above copies rather than moves because null_content is
  // still needed here.
  ChatMessage no_content = null_content;
  no_content.content_presence = ContentPresence::missing;
  r.messages.push_back(no_content);
  EXPECT_EQ(
      encode_chat_request(r),
      R"({"model":"m","messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"https://x/y.png"}},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA==","detail":"high"}}]},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]},)"
      R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]}]})");
}

TEST(EncodeChatRequest, WritesToolFunctionAndToolChoiceForms) {
  auto r = minimal_request();
  // An unset parameters field is left out, while one holding the JSON text null is written as
  // "parameters":null. The two must not be merged.
  r.tools = std::vector<Tool>{
      Tool{"function", ToolFunction{"bare", std::nullopt, std::nullopt}},
      Tool{"function", ToolFunction{"null_params", std::nullopt, JsonValue{"null"}}},
  };
  r.tool_choice = ToolChoice(ToolChoiceObject{"function", ToolChoiceFunction{"bare"}});
  EXPECT_EQ(encode_chat_request(r),
            R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"bare"}},)"
            R"({"type":"function","function":{"name":"null_params","parameters":null}}],)"
            R"("tool_choice":{"type":"function","function":{"name":"bare"}}})");
}

TEST(EncodeChatRequest, EscapesTextTheJsonWayAndKeepsUnicode) {
  auto r = minimal_request();
  r.model = "caf\xc3\xa9 \xf0\x9f\x98\x80";
  r.messages.push_back(text_message(MessageRole::user, std::string("q\"b\\n\nt\tc\x01z\0e", 13)));
  EXPECT_EQ(encode_chat_request(r),
            "{\"model\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\",\"messages\":[{\"role\":\"user\","
            "\"content\":\"q\\\"b\\\\n\\nt\\tc\\u0001z\\u0000e\"}]}");
}

// temperature and top_p go out in the shortest text that reads back as the same float.
TEST(EncodeChatRequest, WritesFloatsThatReadBackAsTheSameF32) {
  // The text need not match the literal in the source, only name the same float:
  // 0.30000001192092896f is the float nearest to 0.3, so "0.3" is enough, while the next float
  // after 1 needs "1.0000001" to be told apart from it.
  struct Case {
    float value;
    std::string_view text;  // empty: only the round trip is checked
  };
  const Case cases[] = {
      {0.7f, "0.7"},
      {0.1f, "0.1"},
      {1.0f, "1"},
      {2.5f, "2.5"},
      {0.30000001192092896f, "0.3"},
      {1e-7f, "1e-07"},
      {-0.0f, "-0"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::nextafter(1.0f, 2.0f), "1.0000001"},
      {123456.79f, ""},
      {0.95f, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = minimal_request();
    r.temperature = c.value;
    r.top_p = c.value;
    const std::string encoded = encode_chat_request(r);
    if (!c.text.empty()) {
      EXPECT_EQ(encoded, std::string(R"({"model":"m","messages":[],"temperature":)") +
                             std::string(c.text) + ",\"top_p\":" + std::string(c.text) + "}");
    }
    auto decoded = decode_chat_request(encoded);
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    ASSERT_TRUE(decoded->temperature.has_value());
    // Bytes are compared because == treats -0 and 0 as equal, so a lost sign in the -0.0f case
    // would go unnoticed.
    EXPECT_EQ(std::memcmp(&*decoded->temperature, &c.value, sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(&*decoded->top_p, &c.value, sizeof(float)), 0);
  }
}

TEST(EncodeChatRequest, AppendsToWhatTheBufferHolds) {
  std::string out = "prefix:";
  encode_chat_request(minimal_request(), out);
  EXPECT_EQ(out, R"(prefix:{"model":"m","messages":[]})");
}

// A flow edits a copy (model, messages, stream_options) while the client's request stays
// as it came, for a fallback to send.
TEST(EncodeChatRequest, EditedCopyLeavesTheOriginalEncodingUnchanged) {
  auto decoded = decode_chat_request(
      R"({"model":"remote","messages":[{"role":"user","content":"a","k":{"v":1}}],"stream":true,"x":[1]})");
  ASSERT_TRUE(decoded.ok());
  const ChatCompletionRequest original = *decoded;
  const std::string before = encode_chat_request(original);
  ChatCompletionRequest edited = original;
  edited.model = "local";
  // Reaches into a nested value of the copy, so storage shared between the copies at any depth
  // would show up when original is encoded again below. The new text replaces {"v":1} whole and is
  // written bare as "k":2.
  edited.messages.front().extra.front().value.json = "2";
  edited.messages.push_back(text_message(MessageRole::assistant, "b"));
  edited.stream_options = StreamOptions{true};
  EXPECT_EQ(
      encode_chat_request(edited),
      R"({"model":"local","messages":[{"role":"user","content":"a","k":2},{"role":"assistant","content":"b"}],)"
      R"("stream":true,"stream_options":{"include_usage":true},"x":[1]})");
  EXPECT_EQ(encode_chat_request(original), before);
  EXPECT_EQ(
      before,
      R"({"model":"remote","messages":[{"role":"user","content":"a","k":{"v":1}}],"stream":true,"x":[1]})");
}

// Where a request carries strings the gateway relays without reading: `@` stands for one
// JSON string. The encoder writes each of these requests in the order given here.
constexpr std::string_view kStringPlaces[] = {
    R"({"model":"m","messages":[{"role":"user","content":@}]})",
    R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":@},{"type":"text","text":@}]}]})",
    R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":@}}]}]})",
    R"({"model":"m","messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"f","description":@}}]})",
    R"({"model":"m","messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"f","parameters":{"k":[@,{@:@}]}}}]})",
    R"({"model":"m","messages":[{"role":"user","content":"hi","x":@}],"y":{"z":[@]}})",
};

// Puts quoted, which brings its own quotes, in place of every @. The inserted text is not scanned
// again, and a template may hold several marks: {@:@} uses the same string as key and as value.
std::string fill(std::string_view place, std::string_view quoted) {
  std::string out;
  for (const char c : place) {
    if (c == '@') {
      out += quoted;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Whatever form a string is kept in, the request goes out exactly as if every string had been
// read as text and escaped again by the writer.
TEST(EncodeChatRequest, RelaysEveryStringAsItsTextEncodes) {
  const std::string_view strings[] = {
      "",
      "plain",
      R"(def f():\n    return \"x\"\n\n# a \\ path\tand\r\n)",
      R"(\u0000\u001f\u0007 controls)",
      R"(\u001F upper-case hex)",
      R"(\u000a\u0009\u0008 long forms of short escapes)",
      R"(\/ slash and \u0041 letter)",
      R"(\u00e9 and caf)"
      "\xc3\xa9 \xe2\x80\xa8",
      R"(\ud83d\ude00 pair)",
      R"(\u0022\u005c quote and backslash spelled long)",
      R"(mixed: \n then \/ then \t)",
  };
  simdjson::dom::parser parser;
  for (const auto escaped : strings) {
    // The raw literals hold backslashes as a client would send them, so quotes around one make a
    // complete JSON document. simdjson needs the padding because it may read past the end of its
    // input.
    const simdjson::padded_string json("\"" + std::string(escaped) + "\"");
    std::string_view text;
    ASSERT_EQ(parser.parse(json).get_string().get(text), simdjson::SUCCESS) << escaped;
    std::string written;
    types::JsonWriter::append_string(written, text);
    for (const auto place : kStringPlaces) {
      SCOPED_TRACE(fmt::format("{} in {}", escaped, place));
      auto decoded = decode_chat_request(fill(place, "\"" + std::string(escaped) + "\""));
      ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
      EXPECT_EQ(encode_chat_request(*decoded), fill(place, written));
    }
  }
}

// A string kept unread is checked all the same: a bad escape is refused where its string
// starts, in every place a string may be relayed from.
TEST(EncodeChatRequest, RelayedStringsWithBadEscapesAreRefusedAtTheirStart) {
  const std::string_view strings[] = {R"(\ud800)", R"(ok\n\udc00x)", R"(\x)", R"(a\u12G4)",
                                      R"(\u00)"};
  for (const auto escaped : strings) {
    for (const auto place : kStringPlaces) {
      SCOPED_TRACE(fmt::format("{} in {}", escaped, place));
      const auto decoded = decode_chat_request(fill(place, "\"" + std::string(escaped) + "\""));
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error().kind, DecodeErrorKind::syntax);
      EXPECT_EQ(decoded.error().message, "invalid escape or lone surrogate in string");
      // Columns count from 1 and find counts from 0, hence the added one: in the first template @
      // sits at offset 50, so column 51 is expected. That is the opening quote, even when good
      // text comes before the bad escape. Where a template has several marks, the first one is
      // reported.
      EXPECT_EQ(decoded.error().column, place.find('@') + 1);
    }
  }
}

}  // namespace
}  // namespace tollgard::types
