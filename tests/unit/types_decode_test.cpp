#include <fmt/format.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "types/decode_chat_request.hpp"
#include "types/encode_chat_request.hpp"

namespace tollgard::types {
namespace {

struct Row {
  std::string_view name;
  std::string input;
  std::string expected;  // re-encoded request, or the error's to_string()
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Requests for the table rows: `M` wraps a messages array, `R` adds top-level keys to a
// request with one user message.
std::string M(std::string_view messages) {
  return std::string(R"({"model":"m","messages":)") + std::string(messages) + "}";
}
std::string R(std::string_view keys) {
  return std::string(R"({"model":"m","messages":[{"role":"user","content":"hi"}],)") +
         std::string(keys) + "}";
}
constexpr std::string_view kHead = R"({"model":"m","messages":[{"role":"user","content":"hi"}])";

// Decoding accepts the input and writes it back in the record order, with what is dropped
// left out and what is absent omitted.
TEST(DecodeChatRequest, AcceptsAndReencodesInRecordOrder) {
  const Row rows[] = {
      {"minimal", M(R"([{"role":"user","content":"hi"}])"),
       M(R"([{"role":"user","content":"hi"}])")},
      {"keys in any order",
       R"J( { "messages" : [ { "content" : "hi" , "role" : "user" } ] ,
              "stream" : true , "model" : "m" } )J",
       std::string(kHead) + R"(,"stream":true})"},
      {"every role",
       M(R"([{"role":"system","content":"s"},{"role":"user","content":"u"},{"role":"assistant","content":"a"},{"role":"tool","content":"t","tool_call_id":"c"}])"),
       M(R"([{"role":"system","content":"s"},{"role":"user","content":"u"},{"role":"assistant","content":"a"},{"role":"tool","content":"t","tool_call_id":"c"}])")},
      {"unknown request keys once, after the known ones, the last value kept",
       R"({"user":"u","n":1,"model":"m","messages":[{"role":"user","content":"hi"}],"n":2,"seed":7})",
       std::string(kHead) + R"(,"user":"u","n":2,"seed":7})"},
      {"unknown message keys kept, unknown part keys dropped",
       M(R"([{"role":"user","cache":{"a":[1,2]},"content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}}]}])"),
       M(R"([{"role":"user","content":[{"type":"text","text":"a"}],"cache":{"a":[1,2]}}])")},
      {"part tag after its field, other keys of a part ignored whatever they hold",
       M(R"([{"role":"user","content":[{"text":"a","image_url":5,"type":"text"},{"image_url":{"url":"u","x":1},"text":[],"type":"image_url"}]}])"),
       M(R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}}]}])")},
      {"tool function without description or parameters; strict dropped; null parameters kept",
       R(R"("tools":[{"type":"function","function":{"name":"a","strict":true}},{"type":"function","function":{"name":"b","description":"d"}},{"type":"function","function":{"name":"c","parameters":null}},{"function":{"parameters":{"type":"object","properties":{}},"name":"d"},"type":"function"}])"),
       std::string(kHead) +
           R"(,"tools":[{"type":"function","function":{"name":"a"}},{"type":"function","function":{"name":"b","description":"d"}},{"type":"function","function":{"name":"c","parameters":null}},{"type":"function","function":{"name":"d","parameters":{"type":"object","properties":{}}}}]})"},
      {"null optional keys behave as absent",
       R(R"("temperature":null,"top_p":null,"max_tokens":null,"stream":null,"stream_options":null,"tools":null,"tool_choice":null,"stop":null)"),
       std::string(kHead) + "}"},
      {"null optional message keys behave as absent",
       M(R"([{"role":"user","content":"hi","name":null,"tool_call_id":null,"tool_calls":null}])"),
       std::string(kHead) + "}"},
      {"numbers of the numeric fields",
       R(R"("temperature":1,"top_p":0.30000001192092896,"max_tokens":4294967295)"),
       std::string(kHead) + R"(,"temperature":1,"top_p":0.3,"max_tokens":4294967295})"},
      {"stop as an array of strings", R(R"("stop":["\n","END"])"),
       std::string(kHead) + R"(,"stop":["\n","END"]})"},
      {"tool choice as a mode", R(R"("tool_choice":"required")"),
       std::string(kHead) + R"(,"tool_choice":"required"})"},
      {"tool choice as an object, unknown keys dropped",
       R(R"("tool_choice":{"function":{"name":"f","x":1},"type":"function","y":2})"),
       std::string(kHead) + R"(,"tool_choice":{"type":"function","function":{"name":"f"}}})"},
      {"nested records by position",
       std::string(
           R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"image_url","image_url":["u","low"]},{"type":"image_url","image_url":["v",null]}],"tool_calls":[["c1","function",["f","{}"]]]}],)") +
           R"("stream_options":[true],"tools":[["function",["f",null,{"type":"object"}]]],"tool_choice":["function",["f"]]})",
       R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"image_url","image_url":{"url":"u","detail":"low"}},{"type":"image_url","image_url":{"url":"v"}}],"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]}],"stream_options":{"include_usage":true},"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
      {"escaped keys are the keys they spell",
       R"({"mod\u0065l":"m","messages":[{"r\u006fle":"user","content":"hi"}]})",
       std::string(kHead) + "}"},
      {"string escapes written the compact way",
       M(R"([{"role":"user","content":"\u00e9\/\"\\\b\f\n\r\t\u0001\ud83d\ude00\u2028"}])"),
       M("[{\"role\":\"user\",\"content\":\"\xc3\xa9/"
         "\\\"\\\\\\b\\f\\n\\r\\t\\u0001\xf0\x9f\x98\x80\xe2\x80\xa8\"}]")},
      {"numbers inside kept values as the client wrote them",
       R(R"("x":[1.0E+2,-0,0.10,12345678901234567890123,1e400],"y":{"k":-1.5e-7})"),
       std::string(kHead) +
           R"(,"x":[1.0E+2,-0,0.10,12345678901234567890123,1e400],"y":{"k":-1.5e-7}})"},
      {"kept values compacted",
       R("\"x\" : { \"a\" : [ true , false , null , { } , [ ] ] , \"b\" : \"\" }"),
       std::string(kHead) + R"(,"x":{"a":[true,false,null,{},[]],"b":""}})"},
      {"assistant with tool calls: null content stays null, missing stays missing",
       M(R"([{"role":"assistant","content":null,"tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":""}}]},{"tool_calls":[],"role":"assistant"}])"),
       M(R"([{"role":"assistant","content":null,"tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":""}}]},{"role":"assistant","tool_calls":[]}])")},
      {"empty text and empty parts",
       M(R"([{"role":"user","content":""},{"role":"user","content":[]}])"),
       M(R"([{"role":"user","content":""},{"role":"user","content":[]}])")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = decode_chat_request(row.input);
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(encode_chat_request(*decoded), row.expected);
  }
}

// Many unknown keys, some repeated: each is written once, in the place it first had, with
// the last value given for it.
TEST(DecodeChatRequest, KeepsEachOfManyUnknownKeysOnceWithItsLastValue) {
  std::string keys;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    keys += fmt::format("\"k{}\":{},", i % 25, i);
    if (i < 25) expected += fmt::format(",\"k{}\":{}", i, i < 15 ? i + 25 : i);
  }
  keys.pop_back();
  auto decoded = decode_chat_request(R(keys));
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_EQ(encode_chat_request(*decoded), std::string(kHead) + expected + "}");
  auto message = decode_chat_request(M("[{\"role\":\"user\",\"content\":\"hi\"," + keys + "}]"));
  ASSERT_TRUE(message.ok()) << message.error().to_string();
  EXPECT_EQ(encode_chat_request(*message),
            M("[{\"role\":\"user\",\"content\":\"hi\"" + expected + "}]"));
}

// Well-formed JSON that does not fit the records: 422, with the path of the failing value
// and the line and column where it starts (for a missing field: where its object starts).
TEST(DecodeChatRequest, RejectsDataWithLocationAndPosition) {
  const Row rows[] = {
      {"missing model", R"({"messages":[]})", "missing field `model` at line 1 column 1"},
      {"missing messages", R"( {"model":"m"})", "missing field `messages` at line 1 column 2"},
      {"duplicate model", R"({"model":"a","model":"b","messages":[]})",
       "duplicate field `model` at line 1 column 14"},
      {"duplicate optional key, even null",
       R"({"stream":null,"stream":true,"model":"m","messages":[]})",
       "duplicate field `stream` at line 1 column 16"},
      {"second message with an unknown role",
       M(R"([{"role":"user","content":"a"},{"role":"function","content":"b"}])"),
       "messages[1].role: unknown variant `function`, expected one of `system`, `user`, "
       "`assistant`, `tool` at line 1 column 64"},
      {"role in capitals", M(R"([{"role":"User","content":"a"}])"),
       "messages[0].role: unknown variant `User`, expected one of `system`, `user`, "
       "`assistant`, `tool` at line 1 column 34"},
      {"role not a string", M(R"([{"role":1,"content":""}])"),
       "messages[0].role: invalid type: integer `1`, expected enum MessageRole at line 1 column "
       "34"},
      {"duplicate role", M(R"([{"role":"user","role":"user","content":""}])"),
       "messages[0]: duplicate field `role` at line 1 column 41"},
      {"missing role", M(R"([{"content":"x"}])"),
       "messages[0]: missing field `role` at line 1 column 26"},
      {"user content null", M(R"([{"role":"user","content":null}])"),
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 51"},
      {"user content missing", M(R"([{"role":"user"}])"),
       "messages[0]: missing field `content` at line 1 column 26"},
      {"tool content missing", M(R"([{"role":"tool","tool_call_id":"c"}])"),
       "messages[0]: missing field `content` at line 1 column 26"},
      {"assistant content null without tool calls", M(R"([{"role":"assistant","content":null}])"),
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 56"},
      {"assistant content missing, tool_calls null",
       M(R"([{"role":"assistant","tool_calls":null}])"),
       "messages[0]: missing field `content` at line 1 column 26"},
      {"content part of an unknown type", M(R"([{"role":"user","content":[{"type":"video"}]}])"),
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 51"},
      {"content part without a type", M(R"([{"role":"user","content":[{"text":"a"}]}])"),
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 51"},
      {"text part without text", M(R"([{"role":"user","content":[{"type":"text"}]}])"),
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 51"},
      {"text part with a text that is no string",
       M(R"([{"role":"user","content":[{"type":"text","text":1}]}])"),
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 51"},
      {"text part with two texts",
       M(R"([{"role":"user","content":[{"type":"text","text":"a","text":"b"}]}])"),
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 51"},
      {"image part with a url missing",
       M(R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"detail":"low"}}]}])"),
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 51"},
      {"content a number", M(R"([{"role":"user","content":5}])"),
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 51"},
      {"content an object", M(R"([{"role":"user","content":{"type":"text","text":"a"}}])"),
       "messages[0].content: data did not match any variant of untagged enum MessageContent at "
       "line 1 column 51"},
      {"messages an object", R"({"model":"m","messages":{}})",
       "messages: invalid type: map, expected a sequence at line 1 column 25"},
      {"messages null", R"({"model":"m","messages":null})",
       "messages: invalid type: null, expected a sequence at line 1 column 25"},
      {"message a string", M(R"(["hi"])"),
       "messages[0]: invalid type: string \"hi\", expected struct ChatMessage at line 1 column 26"},
      {"message by position", M(R"([["user","hi"]])"),
       "messages[0]: invalid type: sequence, expected struct ChatMessage at line 1 column 26"},
      {"model a number", R"({"model":5,"messages":[]})",
       "model: invalid type: integer `5`, expected a string at line 1 column 10"},
      {"stop a single string", R(R"("stop":"\n")"),
       "stop: invalid type: string \"\\n\", expected a sequence at line 1 column 65"},
      {"stop with a number", R(R"("stop":["a",1])"),
       "stop[1]: invalid type: integer `1`, expected a string at line 1 column 70"},
      {"tool choice object without function", R(R"("tool_choice":{"type":"function"})"),
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column "
       "72"},
      {"tool choice a number", R(R"("tool_choice":5)"),
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column "
       "72"},
      {"max_tokens with a fraction", R(R"("max_tokens":100.0)"),
       "max_tokens: invalid type: floating point `100.0`, expected u32 at line 1 column 71"},
      {"max_tokens with an exponent", R(R"("max_tokens":1e2)"),
       "max_tokens: invalid type: floating point `1e2`, expected u32 at line 1 column 71"},
      {"max_tokens negative", R(R"("max_tokens":-1)"),
       "max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 71"},
      {"max_tokens above u32", R(R"("max_tokens":4294967296)"),
       "max_tokens: invalid value: integer `4294967296`, expected u32 at line 1 column 71"},
      {"max_tokens a string", R(R"("max_tokens":"5")"),
       "max_tokens: invalid type: string \"5\", expected u32 at line 1 column 71"},
      {"temperature a string", R(R"("temperature":"0.5")"),
       "temperature: invalid type: string \"0.5\", expected f32 at line 1 column 72"},
      {"temperature beyond f32", R(R"("temperature":1e39)"),
       "temperature: invalid value: floating point `1e39`, expected f32 at line 1 column 72"},
      {"top_p too small for f32", R(R"("top_p":1e-50)"),
       "top_p: invalid value: floating point `1e-50`, expected f32 at line 1 column 66"},
      {"stream a string", R(R"("stream":"true")"),
       "stream: invalid type: string \"true\", expected a boolean at line 1 column 67"},
      {"tool too short by position", R(R"("tools":[["function"]])"),
       "tools[0]: invalid length 1, expected struct Tool with 2 elements at line 1 column 67"},
      {"tool too long by position", R(R"("tools":[["function",["f",null,null],3]])"),
       "tools[0]: invalid length 3, expected struct Tool with 2 elements at line 1 column 67"},
      {"tool a string", R(R"("tools":["x"])"),
       "tools[0]: invalid type: string \"x\", expected struct Tool at line 1 column 67"},
      {"tool function a number", R(R"("tools":[{"type":"function","function":3}])"),
       "tools[0].function: invalid type: integer `3`, expected struct ToolFunction at line 1 "
       "column 97"},
      {"tool function without name",
       R(R"("tools":[{"type":"function","function":{"description":"d"}}])"),
       "tools[0].function: missing field `name` at line 1 column 97"},
      {"tool function description a number",
       R(R"("tools":[{"type":"function","function":{"name":"f","description":1}}])"),
       "tools[0].function.description: invalid type: integer `1`, expected a string at line 1 "
       "column 123"},
      {"tool function by position too short", R(R"("tools":[["function",["f"]]])"),
       "tools[0][1]: invalid length 1, expected struct ToolFunction with 3 elements at line 1 "
       "column 79"},
      {"tool with two types", R(R"("tools":[{"type":"a","type":"b","function":{"name":"f"}}])"),
       "tools[0]: duplicate field `type` at line 1 column 79"},
      {"tool call without id",
       M(R"([{"role":"assistant","tool_calls":[{"type":"function","function":{"name":"f","arguments":"{}"}}]}])"),
       "messages[0].tool_calls[0]: missing field `id` at line 1 column 60"},
      {"tool call function a string",
       M(R"([{"role":"assistant","tool_calls":[{"id":"1","type":"function","function":"f"}]}])"),
       "messages[0].tool_calls[0].function: invalid type: string \"f\", expected struct "
       "ToolCallFunction at line 1 column 99"},
      {"tool call arguments an object",
       M(R"([{"role":"assistant","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":{}}}]}])"),
       "messages[0].tool_calls[0].function.arguments: invalid type: map, expected a string at "
       "line 1 column 123"},
      {"tool calls a map", M(R"([{"role":"assistant","content":"","tool_calls":{}}])"),
       "messages[0].tool_calls: invalid type: map, expected a sequence at line 1 column 72"},
      {"stream options empty", R(R"("stream_options":{})"),
       "stream_options: missing field `include_usage` at line 1 column 75"},
      {"stream options a string", R(R"("stream_options":"yes")"),
       "stream_options: invalid type: string \"yes\", expected struct StreamOptions at line 1 "
       "column 75"},
      {"stream options too long by position", R(R"("stream_options":[true,false])"),
       "stream_options: invalid length 2, expected struct StreamOptions with 1 element at line 1 "
       "column 75"},
      {"include_usage a number", R(R"("stream_options":{"include_usage":1})"),
       "stream_options.include_usage: invalid type: integer `1`, expected a boolean at line 1 "
       "column 92"},
      {"request an array", "[1]",
       "invalid type: sequence, expected struct ChatCompletionRequest at line 1 column 1"},
      {"request a number", " 5 ",
       "invalid type: integer `5`, expected struct ChatCompletionRequest at line 1 column 2"},
      {"request a string", R"("x")",
       "invalid type: string \"x\", expected struct ChatCompletionRequest at line 1 column 1"},
      {"request null", "null",
       "invalid type: null, expected struct ChatCompletionRequest at line 1 column 1"},
      {"lines and columns counted from the input",
       "{\n  \"model\": \"m\",\n  \"messages\": [\n    {\"role\": \"robot\", \"content\": \"x\"}\n "
       " ]\n}",
       "messages[0].role: unknown variant `robot`, expected one of `system`, `user`, `assistant`, "
       "`tool` at line 4 column 14"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = decode_chat_request(row.input);
    ASSERT_FALSE(decoded.ok()) << encode_chat_request(*decoded);
    EXPECT_EQ(decoded.error().kind, DecodeErrorKind::data);
    EXPECT_EQ(decoded.error().to_string(), row.expected);
  }
}

// Bytes that are not exactly one well-formed JSON value: 400, wherever the fault lies.
TEST(DecodeChatRequest, RejectsMalformedJson) {
  const Row rows[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 1"},
      {"white space only", " \n ", "EOF while parsing a value at line 2 column 2"},
      {"cut inside the object", R"({"model":"m",)",
       "EOF while parsing an object or array at line 1 column 14"},
      {"cut inside an array", R"({"model":"m","messages":[)",
       "EOF while parsing an object or array at line 1 column 26"},
      {"cut inside a string", R"({"model":"m","messages":[{"role":"us)",
       "EOF while parsing a string at line 1 column 34"},
      {"bytes after the value", std::string(kHead) + "} x",
       "trailing characters at line 1 column 59"},
      {"a second closing brace", std::string(kHead) + "}}",
       "trailing characters at line 1 column 58"},
      {"a second value", std::string(kHead) + "}{}", "trailing characters at line 1 column 58"},
      {"missing comma", R"({"model":"m" "messages":[]})",
       "expected a value, `,`, `:`, `]` or `}` at line 1 column 14"},
      {"missing colon", R"({"model" "m","messages":[]})",
       "expected a value, `,`, `:`, `]` or `}` at line 1 column 10"},
      {"trailing comma in a kept array", R(R"("x":[1,])"),
       "x[1]: expected a value, `,`, `:`, `]` or `}` at line 1 column 65"},
      {"trailing comma in a kept object", R(R"("x":{"a":1,})"),
       "x: expected a value, `,`, `:`, `]` or `}` at line 1 column 69"},
      {"leading zero", R(R"("x":01)"), "x: invalid number at line 1 column 62"},
      {"bare minus", R(R"("x":-)"), "x: invalid number at line 1 column 62"},
      {"dot without digits", R(R"("x":1.)"), "x: invalid number at line 1 column 62"},
      {"exponent without digits", R(R"("x":1e+)"), "x: invalid number at line 1 column 62"},
      {"bad number in a known field", R(R"("temperature":.5)"),
       "temperature: expected a value, `,`, `:`, `]` or `}` at line 1 column 72"},
      {"bad literal", R(R"("x":tru)"), "x: expected `true`, `false` or `null` at line 1 column 62"},
      {"literal run on", R(R"("stream":truex)"),
       "stream: expected `true`, `false` or `null` at line 1 column 67"},
      {"nul for null", R(R"("tools":nul)"),
       "tools: expected `true`, `false` or `null` at line 1 column 66"},
      {"lone surrogate", M(R"([{"role":"user","content":"\ud800"}])"),
       "messages[0].content: invalid escape or lone surrogate in string at line 1 column 51"},
      {"lone low surrogate", M(R"([{"role":"user","content":"\udc00x"}])"),
       "messages[0].content: invalid escape or lone surrogate in string at line 1 column 51"},
      {"unknown escape in a key", R(R"("\x":1)"),
       "invalid escape or lone surrogate in string at line 1 column 58"},
      {"raw control character", M("[{\"role\":\"user\",\"content\":\"a\tb\"}]"),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 53"},
      {"byte order mark", "\xef\xbb\xbf{}",
       "expected a value, `,`, `:`, `]` or `}` at line 1 column 1"},
      {"single quotes", R"({'model':'m'})",
       "expected a value, `,`, `:`, `]` or `}` at line 1 column 2"},
      {"a syntax fault after a data fault is still a syntax fault",
       R"({"model":5,"messages":[],"x":[1,]})",
       "x[1]: expected a value, `,`, `:`, `]` or `}` at line 1 column 33"},
      {"a syntax fault inside a part after a content fault",
       M(R"([{"role":"user","content":[{"type":"video"},{"x":01}]}])"),
       "messages[0].content[1].x: invalid number at line 1 column 74"},
      {"a syntax fault in a dropped value",
       R(R"("tools":[{"type":"function","function":{"name":"f","strict":[1 2]}}])"),
       "tools[0].function.strict: expected a value, `,`, `:`, `]` or `}` at line 1 column 121"},
      {"a string followed by a colon in a kept array", R(R"("x":["a":1])"),
       "x: expected a value, `,`, `:`, `]` or `}` at line 1 column 66"},
      {"a string followed by a colon in a record given by position",
       R(R"("tools":[["function",["f",null,"{a":1}]]])"),
       "tools[0][1]: expected a value, `,`, `:`, `]` or `}` at line 1 column 93"},
      {"a string followed by a colon in a message", M(R"([{"role":"user","content":"a":"b"}])"),
       "messages[0]: expected a value, `,`, `:`, `]` or `}` at line 1 column 54"},
      {"a byte glued to a plain string", R(R"("x":"abc"x)"),
       "expected a value, `,`, `:`, `]` or `}` at line 1 column 67"},
      {"a byte glued to an escaped string", R(R"("x":"a\nc"x)"),
       "expected a value, `,`, `:`, `]` or `}` at line 1 column 68"},
      {"a root scalar followed by more", "5 6", "trailing characters at line 1 column 3"},
      {"a root literal cut short", "tru", "expected `true`, `false` or `null` at line 1 column 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = decode_chat_request(row.input);
    ASSERT_FALSE(decoded.ok()) << encode_chat_request(*decoded);
    EXPECT_EQ(decoded.error().kind, DecodeErrorKind::syntax);
    EXPECT_EQ(decoded.error().to_string(), row.expected);
  }
}

TEST(DecodeChatRequest, RejectionTextAndStatusFollowTheKind) {
  auto data =
      decode_chat_request(M(R"([{"role":"user","content":"a"},{"role":"x","content":"b"}])"));
  ASSERT_FALSE(data.ok());
  EXPECT_EQ(data.error().http_status(), 422u);
  EXPECT_EQ(data.error().location, "messages[1].role");
  EXPECT_EQ(
      data.error().rejection_text(),
      "Failed to deserialize the JSON body into the target type: messages[1].role: unknown "
      "variant `x`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 64");

  auto top = decode_chat_request(R"({"messages":[]})");
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error().location, "");
  EXPECT_EQ(top.error().rejection_text(),
            "Failed to deserialize the JSON body into the target type: missing field `model` at "
            "line 1 column 1");

  auto syntax = decode_chat_request("{");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().http_status(), 400u);
  EXPECT_EQ(syntax.error().rejection_text(),
            "Failed to parse the request body as JSON: EOF while parsing an object or array at "
            "line 1 column 2");
}

// Every byte of the body must be well-formed UTF-8, inside strings and keys alike.
TEST(DecodeChatRequest, RequiresStrictUtf8) {
  struct Case {
    std::string_view name;
    std::string bytes;  // placed inside a message's content
    bool valid;
  };
  const Case cases[] = {
      {"two, three and four byte forms", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", true},
      {"highest code point", "\xf4\x8f\xbf\xbf", true},
      {"stray continuation byte", "\x80", false},
      {"lead byte without continuation", "\xc3(", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three byte form", "\xe0\x80\xaf", false},
      {"encoded surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"invalid lead byte", "\xff", false},
      {"four byte form cut short", "\xf0\x9f\x98", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = M("[{\"role\":\"user\",\"content\":\"a" + c.bytes + "\"}]");
    auto decoded = decode_chat_request(body);
    if (c.valid) {
      ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
      EXPECT_EQ(decoded->messages[0].content.text_content(), "a" + c.bytes);
      continue;
    }
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().kind, DecodeErrorKind::syntax);
    EXPECT_EQ(decoded.error().to_string(), "invalid UTF-8 at line 1 column 53");
  }
  // In a key of a kept value, and outside any string.
  auto in_key = decode_chat_request(R("\"x\":{\"k\xff\":1}"));
  ASSERT_FALSE(in_key.ok());
  EXPECT_EQ(in_key.error().to_string(), "invalid UTF-8 at line 1 column 65");
  auto outside = decode_chat_request(std::string(kHead) + "}\xff");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().to_string(), "invalid UTF-8 at line 1 column 58");
}

std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Nesting is bounded everywhere a value is walked, so no body can exhaust the stack.
TEST(DecodeChatRequest, BoundsNestingDepth) {
  // The request object is level 1 and the value of "x" level 2.
  const std::size_t deepest_allowed = kMaxJsonDepth - 1;
  auto at_limit = decode_chat_request(R("\"x\":" + nested_arrays(deepest_allowed)));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().to_string();
  EXPECT_EQ(at_limit->extra.at(0).value.json, nested_arrays(deepest_allowed));

  const std::string too_deep_places[] = {
      R("\"x\":" + nested_arrays(deepest_allowed + 1)),
      R("\"x\":" + nested_arrays(100000)),
      R("\"x\":" + std::string(100000, '[')),
      M("[{\"role\":\"user\",\"content\":\"a\",\"meta\":" + nested_arrays(100000) + "}]"),
      R("\"tools\":[{\"type\":\"function\",\"function\":{\"name\":\"f\",\"parameters\":" +
        nested_arrays(100000) + "}}]"),
      R("\"tools\":[{\"type\":\"function\",\"function\":{\"name\":\"f\",\"dropped\":" +
        nested_arrays(100000) + "}}]"),
      std::string(100000, '{'),
  };
  for (const auto& body : too_deep_places) {
    auto decoded = decode_chat_request(body);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().kind, DecodeErrorKind::syntax);
    // Bodies that never close may be reported as cut short before their depth is reached.
    EXPECT_TRUE(decoded.error().message == "recursion limit exceeded" ||
                decoded.error().message == "EOF while parsing an object or array")
        << decoded.error().to_string();
  }
  auto closed = decode_chat_request(R("\"x\":" + nested_arrays(100000)));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message, "recursion limit exceeded");
  // The 128th nested array (level 129) is the one reported: "x" plus 127 indices.
  EXPECT_EQ(closed.error().location.size(), 1 + 127 * 3);
}

TEST(DecodeChatRequest, AssistantCarryingToolCallsMayGoWithoutContent) {
  const std::string calls =
      R"("tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}])";
  auto decoded = decode_chat_request(M("[{\"role\":\"assistant\",\"content\":null," + calls +
                                       "},{\"role\":\"assistant\"," + calls + "}]"));
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  const auto& with_null = decoded->messages.at(0);
  const auto& without = decoded->messages.at(1);
  EXPECT_EQ(with_null.content_presence, ContentPresence::null);
  EXPECT_EQ(without.content_presence, ContentPresence::missing);
  EXPECT_EQ(with_null.text_content(), "");
  EXPECT_EQ(without.text_content(), "");
  EXPECT_TRUE(without.content.contains(""));
  EXPECT_FALSE(without.content.contains("f"));
  ASSERT_TRUE(without.tool_calls.has_value());
  EXPECT_EQ(without.tool_calls->at(0).function.arguments, "{}");
}

TEST(DecodeChatRequest, ToolFunctionKeepsAbsentAndNullApart) {
  auto decoded = decode_chat_request(R(
      R"("tools":[{"type":"function","function":{"name":"a"}},{"type":"function","function":{"name":"b","description":null,"parameters":null}}])"));
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  const auto& tools = decoded->tools.value();
  EXPECT_FALSE(tools[0].function.description.has_value());
  EXPECT_FALSE(tools[0].function.parameters.has_value());
  EXPECT_FALSE(tools[1].function.description.has_value());
  ASSERT_TRUE(tools[1].function.parameters.has_value());
  EXPECT_EQ(tools[1].function.parameters->json, "null");
}

// temperature and top_p are read straight to the nearest 32-bit float.
TEST(DecodeChatRequest, ReadsFloatsToTheNearestF32) {
  struct Case {
    std::string_view text;
    float expected;
  };
  const Case cases[] = {
      {"1", 1.0f},
      {"0.7", 0.7f},
      {"-0", -0.0f},
      {"16777217", 16777216.0f},
      {"3.4028234663852886e38", 3.4028234663852886e38f},
      {"1e-45", 1e-45f},
      // Just above the midpoint between 1 and the next float: a detour through double would
      // land on the midpoint and round down to 1.
      {"1.00000005960464477550", std::nextafter(1.0f, 2.0f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_chat_request(R("\"temperature\":" + std::string(c.text)));
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    ASSERT_TRUE(decoded->temperature.has_value());
    EXPECT_EQ(*decoded->temperature, c.expected);
    EXPECT_EQ(std::signbit(*decoded->temperature), std::signbit(c.expected));
  }
}

TEST(DecodeChatRequest, TextContentJoinsTextPartsAndContainsSearchesIt) {
  auto decoded = decode_chat_request(M(
      R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}},{"type":"text","text":"b"}]},)"
      R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}}]},)"
      R"({"role":"user","content":"an Error here"},{"role":"user","content":"error"}])"));
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  const auto& m = decoded->messages;
  EXPECT_EQ(m[0].text_content(), "a\nb");
  EXPECT_TRUE(m[0].content.contains("a\nb"));
  EXPECT_FALSE(m[0].content.contains("ab"));
  EXPECT_EQ(m[1].text_content(), "");
  EXPECT_TRUE(m[1].content.contains(""));
  EXPECT_TRUE(m[2].content.contains("Error"));
  EXPECT_FALSE(m[3].content.contains("Error"));
}

TEST(DecodeChatRequest, InPlaceDecodingUsesSpareCapacityOrCopies) {
  const std::string corpus = read_file(std::filesystem::path(TOLLGARD_SOURCE_DIR) /
                                       "tests/corpus/requests/tool_calling.json");
  auto copied = decode_chat_request(corpus);
  ASSERT_TRUE(copied.ok()) << copied.error().to_string();

  std::string padded;
  padded.reserve(corpus.size() + kJsonPadding);
  padded = corpus;
  ASSERT_GE(padded.capacity() - padded.size(), kJsonPadding);
  auto in_place = decode_chat_request_in_place(padded);
  ASSERT_TRUE(in_place.ok()) << in_place.error().to_string();
  EXPECT_EQ(*in_place, *copied);

  std::string tight = corpus;
  tight.shrink_to_fit();
  auto fallback = decode_chat_request_in_place(tight);
  ASSERT_TRUE(fallback.ok()) << fallback.error().to_string();
  EXPECT_EQ(*fallback, *copied);

  // Failures point into the body the same way.
  std::string bad;
  bad.reserve(64 + kJsonPadding);
  bad = R"({"model":"m","messages":[]} x)";
  auto failed = decode_chat_request_in_place(bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "trailing characters at line 1 column 29");
}

TEST(DecodeChatRequest, DecoderCarriesNothingFromOneBodyToTheNext) {
  RequestDecoder decoder;
  const std::string big = R(R"("x":")" + std::string(100000, 'y') +
                            R"(","tools":[{"type":"function","function":{"name":"f"}}])");
  ASSERT_TRUE(decoder.decode(big).ok());
  ASSERT_FALSE(decoder.decode(R"({"model":)").ok());
  const std::string small = M(R"([{"role":"user","content":"z"}])");
  auto reused = decoder.decode(small);
  auto fresh = RequestDecoder().decode(small);
  ASSERT_TRUE(reused.ok());
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*reused, *fresh);
  EXPECT_TRUE(reused->extra.empty());
  EXPECT_FALSE(reused->tools.has_value());
}

// Real-world-shaped requests: decoding what was encoded gives the same value back, the
// encoding is stable, and it is valid compact JSON.
TEST(DecodeChatRequest, CorpusRoundTripsThroughTheEncoder) {
  const auto dir = std::filesystem::path(TOLLGARD_SOURCE_DIR) / "tests/corpus/requests";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  ASSERT_GE(files.size(), 5u);
  simdjson::dom::parser dom;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    auto first = decode_chat_request(read_file(file));
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    const std::string encoded = encode_chat_request(*first);
    auto second = decode_chat_request(encoded);
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(encode_chat_request(*second), encoded);

    simdjson::padded_string padded(encoded);
    EXPECT_EQ(dom.parse(padded).error(), simdjson::SUCCESS);
    std::string minified(encoded.size(), '\0');
    std::size_t minified_size = 0;
    ASSERT_EQ(simdjson::minify(encoded.data(), encoded.size(), minified.data(), minified_size),
              simdjson::SUCCESS);
    minified.resize(minified_size);
    EXPECT_EQ(minified, encoded);
  }
}

}  // namespace
}  // namespace tollgard::types
