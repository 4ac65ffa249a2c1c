// Arbitrary bytes through the request decoder. Properties checked:
// - an accepted body encodes to JSON that decodes to the same request and encodes to the
//   same bytes again;
// - strings kept in their escaped form go out exactly as their texts would: the encoding is
//   the same with every string held as text, and every string in it is the writer's escaping
//   of what a JSON parser reads from it;
// - decoding in place (spare capacity as padding) gives exactly what decoding a copy gives;
// - the syntax/data split agrees with simdjson's DOM parser, which validates the whole
//   document: a body it accepts is never a syntax failure except for the depth limit, and a
//   body it refuses is only accepted when its numbers lie outside the double range (kept
//   values are relayed as written).
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "types/decode_chat_request.hpp"
#include "types/encode_chat_request.hpp"
#include "types/json_writer.hpp"

namespace {

using namespace tollgard::types;

void check(bool condition) {
  if (!condition) std::abort();
}

void hold_as_text(JsonString& s) { s = JsonString(s.str()); }

// The same request with every string that may be kept escaped held as text instead.
ChatCompletionRequest held_as_text(ChatCompletionRequest request) {
  for (auto& m : request.messages) {
    if (m.content.is_text()) {
      m.content = MessageContent(JsonString(m.content.text().str()));
    } else {
      auto parts = m.content.parts();
      for (auto& part : parts) {
        if (auto* text = std::get_if<TextPart>(&part)) hold_as_text(text->text);
      }
      m.content = MessageContent(std::move(parts));
    }
    if (m.tool_calls) {
      for (auto& call : *m.tool_calls) hold_as_text(call.function.arguments);
    }
  }
  if (request.tools) {
    for (auto& tool : *request.tools) {
      if (tool.function.description) hold_as_text(*tool.function.description);
    }
  }
  return request;
}

// Whether every string (keys included) in the compact JSON `json` is written the way the
// writer writes the text a JSON parser reads from it.
bool strings_in_writer_form(std::string_view json) {
  static simdjson::dom::parser parser;
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '"') continue;
    std::size_t end = i + 1;
    while (json[end] != '"') end += json[end] == '\\' ? 2 : 1;
    const std::string_view quoted = json.substr(i, end + 1 - i);
    const simdjson::padded_string copy(quoted);
    std::string_view text;
    if (parser.parse(copy).get_string().get(text)) return false;
    std::string written;
    tollgard::types::JsonWriter::append_string(written, text);
    if (written != quoted) return false;
    i = end;
  }
  return true;
}

bool same(const DecodeResult& a, const DecodeResult& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() ? *a == *b : a.error() == b.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const DecodeResult decoded = decode_chat_request(body);

  std::string padded;
  padded.reserve(size + kJsonPadding);
  padded.assign(body);
  check(same(decode_chat_request_in_place(padded), decoded));

  static simdjson::dom::parser dom;
  const simdjson::padded_string copy(body);
  const simdjson::error_code dom_error = dom.parse(copy).error();

  if (!decoded.ok()) {
    const DecodeError& error = decoded.error();
    check(error.line >= 1 && error.column >= 1);
    if (dom_error == simdjson::SUCCESS && error.kind == DecodeErrorKind::syntax) {
      check(error.message == "recursion limit exceeded");
    }
    if (error.kind == DecodeErrorKind::data) {
      check(dom_error == simdjson::SUCCESS || dom_error == simdjson::NUMBER_ERROR);
    }
    return 0;
  }
  check(dom_error == simdjson::SUCCESS || dom_error == simdjson::NUMBER_ERROR);

  const std::string encoded = encode_chat_request(*decoded);
  const ChatCompletionRequest as_text = held_as_text(*decoded);
  check(as_text == *decoded);
  check(encode_chat_request(as_text) == encoded);
  check(strings_in_writer_form(encoded));
  const DecodeResult again = decode_chat_request(encoded);
  check(again.ok() && *again == *decoded);
  check(encode_chat_request(*again) == encoded);
  return 0;
}
