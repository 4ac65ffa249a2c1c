/*
 * Decodes the JSON body of a chat request into owned structs with simdjson's on-demand parser. The
 * free functions use a decoder kept by the calling thread, which passes padded bytes to a single
 * run; there the record readers descend from the root, match keys against shape tables and fill
 * the structs through callbacks. The first failure stops the walk. If it concerns the data and not
 * the syntax, the whole body is parsed again, because a syntax error anywhere in it takes
 * precedence.
 */
#include "types/decode_chat_request.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <unordered_map>

#include "types/json_reader.hpp"

namespace tollgard::types {

namespace {

using detail::at_key;
using detail::data_failure;
using detail::Failure;
using detail::JsonReader;
using detail::Read;
namespace od = simdjson::ondemand;

// simdjson may read up to SIMDJSON_PADDING bytes beyond the end of the input, so the padding that
// both decode paths provide must be at least that large.
static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

// Shared by content() and message(), so that a null content that is not allowed fails with the
// same words as content of a wrong type.
constexpr std::string_view kContentUntagged =
    "data did not match any variant of untagged enum MessageContent";
constexpr std::string_view kToolChoiceUntagged =
    "data did not match any variant of untagged enum ToolChoice";

// How a record appears in JSON: its fields in output order, which is also the order of the
// positional (array) form that the nested records accept.
struct RecordShape {
  // Lies outside every possible index, so it cannot be mistaken for a field.
  static constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();

  std::string_view name;  // as in "struct Tool"
  // fields() tracks these in a 32-bit mask, so a shape can hold at most 32 names.
  std::span<const std::string_view> fields;
  std::uint32_t required;  // bit i: fields[i] must be present in the object form
  bool positional;         // whether the array form is accepted

  // A linear search is enough, as the longest table has ten names. The match is exact: "Model" is
  // an unknown key, not `model`.
  std::size_t index_of(std::string_view key) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == key) return i;
    }
    return kUnknown;
  }
};

// The position of a name in a table is both its index in the matching set callback and its bit in
// the required mask: `messages` is index 1, hence case 1 and bit 1. Reordering a table means
// changing the callback and the mask with it.
constexpr std::string_view kRequestFields[] = {"model",       "messages", "temperature",    "top_p",
                                               "max_tokens",  "stream",   "stream_options", "tools",
                                               "tool_choice", "stop"};
// 0b11 makes `model` and `messages` required; the other eight may be missing.
constexpr RecordShape kRequestShape{"ChatCompletionRequest", kRequestFields, 0b11, false};

// `content` is checked once the whole message is read: an assistant message that carries
// tool_calls may leave it null or out.
constexpr std::string_view kMessageFields[] = {"role", "content", "name", "tool_call_id",
                                               "tool_calls"};
constexpr RecordShape kMessageShape{"ChatMessage", kMessageFields, 0b1, false};

constexpr std::string_view kImageUrlFields[] = {"url", "detail"};
// In object form only `url` is required, but the array form needs every position filled: ["u",
// null] is accepted, while ["u"] fails with length 1 where 2 are expected.
constexpr RecordShape kImageUrlShape{"ImageUrl", kImageUrlFields, 0b1, true};

constexpr std::string_view kToolFields[] = {"type", "function"};
constexpr RecordShape kToolShape{"Tool", kToolFields, 0b11, true};

// Clients commonly leave out `description` and `parameters`; both are optional.
constexpr std::string_view kToolFunctionFields[] = {"name", "description", "parameters"};
constexpr RecordShape kToolFunctionShape{"ToolFunction", kToolFunctionFields, 0b1, true};

constexpr std::string_view kToolCallFields[] = {"id", "type", "function"};
constexpr RecordShape kToolCallShape{"ToolCall", kToolCallFields, 0b111, true};

constexpr std::string_view kToolCallFunctionFields[] = {"name", "arguments"};
constexpr RecordShape kToolCallFunctionShape{"ToolCallFunction", kToolCallFunctionFields, 0b11,
                                             true};

constexpr std::string_view kToolChoiceObjectFields[] = {"type", "function"};
constexpr RecordShape kToolChoiceObjectShape{"ToolChoiceObject", kToolChoiceObjectFields, 0b11,
                                             true};

constexpr std::string_view kToolChoiceFunctionFields[] = {"name"};
constexpr RecordShape kToolChoiceFunctionShape{"ToolChoiceFunction", kToolChoiceFunctionFields, 0b1,
                                               true};

constexpr std::string_view kStreamOptionsFields[] = {"include_usage"};
// `include_usage` is required once the object is given, so {} fails, while a null or absent
// stream_options is accepted.
constexpr RecordShape kStreamOptionsShape{"StreamOptions", kStreamOptionsFields, 0b1, true};

// Recovers T from Read<T>, which lets list() work out its item type from the reader it is given.
// The primary template stays undefined, so a reader that returns something else does not compile.
template <class R>
struct ReadValue;
template <class T>
struct ReadValue<Result<T, Failure>> {
  using type = T;
};

// Stores a value that was read, or passes its failure on and leaves `target` untouched. T and U
// may differ, so a Read<float> can fill a std::optional<float>.
template <class T, class U>
Read<Ok> assign(Read<T> value, U& target) {
  if (!value) return unexpected(std::move(value).error());
  target = std::move(*value);
  return Ok{};
}

// Attaches `key` to a failure and lets success through. fields() applies it to the values it
// reads, so a failure deep inside passes through here once for each enclosing object read that
// way.
Read<Ok> with_key(Read<Ok> done, std::string_view key) {
  if (!done) return unexpected(at_key(std::move(done).error(), key));
  return done;
}

// A key given more than once keeps its last value, in the place of its first occurrence, so
// that it is written once. Linear for the few keys real messages carry, hashed beyond.
void keep_last_of_each_key(ExtraFields& extra) {
  if (extra.size() < 2) return;
  // Sixteen distinct keys cost at most 0 + 1 + ... + 15 = 120 comparisons; for longer lists the
  // map avoids the quadratic growth.
  constexpr std::size_t kLinearLimit = 16;
  std::unordered_map<std::string_view, std::size_t> index;
  const bool hashed = extra.size() > kLinearLimit;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < extra.size(); ++i) {
    // `found == kept` means the key is new. For a=1, b=2, a=3 the third entry finds slot 0,
    // overwrites its value with 3 and leaves `kept` at 2, so the result is a=3, b=2.
    std::size_t found = kept;
    if (hashed) {
      if (auto it = index.find(extra[i].key); it != index.end()) found = it->second;
    } else {
      for (std::size_t j = 0; j < kept; ++j) {
        if (extra[j].key == extra[i].key) {
          found = j;
          break;
        }
      }
    }
    if (found != kept) {
      extra[found].value = std::move(extra[i].value);
      continue;
    }
    // An entry already in its place is left alone, since moving a string onto itself may lose its
    // content.
    if (kept != i) extra[kept] = std::move(extra[i]);
    // Slots below `kept` are never moved again, so the view stays valid.
    if (hashed) index.emplace(extra[kept].key, kept);
    ++kept;
  }
  extra.resize(kept);
}

// The record readers. Each reads one value completely or fails; a field reader receives the
// nesting depth of the value it reads.
class Decoder {
 public:
  explicit Decoder(JsonReader& reader) : r_(reader) {}

  // Reads the root object, which counts as depth 1, and then makes sure that nothing follows it.
  Read<ChatCompletionRequest> request(od::document& document) {
    const char* at = r_.root_start();
    od::json_type type;
    if (auto error = document.type().get(type)) return unexpected(r_.syntax(error, at));
    if (type != od::json_type::object) {
      return unexpected(r_.invalid_root_type(type, "struct ChatCompletionRequest"));
    }
    od::object object;
    if (auto error = document.get_object().get(object)) return unexpected(r_.syntax(error, at));
    ChatCompletionRequest req;
    // Called by fields() with the index of a known key in kRequestFields. `depth` is already that
    // of the value `v`, which is 2 here; list() adds one for its items, so a message is read at
    // depth 3.
    auto set = [&](std::size_t field, od::value& v, std::size_t depth) -> Read<Ok> {
      switch (field) {
        // `model` and `messages` do not go through optional(), so a null there is a type failure
        // and not an absent value.
        case 0:
          return assign(string(v), req.model);
        case 1:
          return assign(list(v, depth, [&](od::value& e, std::size_t d) { return message(e, d); }),
                        req.messages);
        case 2:
          return optional(v, req.temperature, [&](od::value& e) { return f32(e); });
        case 3:
          return optional(v, req.top_p, [&](od::value& e) { return f32(e); });
        case 4:
          return optional(v, req.max_tokens, [&](od::value& e) { return u32(e); });
        case 5:
          return optional(v, req.stream, [&](od::value& e) { return boolean(e); });
        case 6:
          return optional(v, req.stream_options,
                          [&](od::value& e) { return stream_options(e, depth); });
        case 7:
          return optional(v, req.tools, [&](od::value& e) {
            return list(e, depth, [&](od::value& t, std::size_t d) { return tool(t, d); });
          });
        case 8:
          return optional(v, req.tool_choice, [&](od::value& e) { return tool_choice(e, depth); });
        // Index 9, `stop`, is the only one left. It must be a list; a bare string fails as an
        // invalid type.
        default:
          return optional(v, req.stop, [&](od::value& e) {
            return list(e, depth, [&](od::value& s, std::size_t) { return string(s); });
          });
      }
    };
    if (auto done = fields(object, at, 1, kRequestShape, &req.extra, set); !done) {
      return unexpected(std::move(done).error());
    }
    // Reading the object ends at its closing brace, so any text after it would go unnoticed
    // without this step.
    if (auto end = r_.expect_end(); !end) return unexpected(std::move(end).error());
    return req;
  }

 private:
  // ---- records -------------------------------------------------------------------------

  template <class SetField>
  Read<Ok> fields(od::object& object, const char* at, std::size_t depth, const RecordShape& shape,
                  ExtraFields* extra, SetField& set_field) {
    // One bit for each known field met so far. It serves two checks: a bit already set means a
    // duplicate, and a required bit still clear after the walk means a missing field.
    std::uint32_t seen = 0;
    auto walked = r_.for_each_field(
        object, [&](std::string_view key, const char* key_at, od::value& value) -> Read<Ok> {
          const std::size_t field = shape.index_of(key);
          if (field == RecordShape::kUnknown) {
            // Kept on the request and on messages, dropped below them; validated either way.
            if (!extra) return with_key(r_.copy(value, depth + 1, nullptr), key);
            // The value is copied into its own buffer before the entry is made, so a failed copy
            // adds nothing to `extra`.
            std::string json;
            JsonWriter out(json);
            if (auto done = with_key(r_.copy(value, depth + 1, &out), key); !done) return done;
            extra->push_back(ExtraField{std::string(key), JsonValue{std::move(json)}});
            return Ok{};
          }
          // Known keys are strict where unknown ones are lenient: a second `model` fails here,
          // whereas a repeated unknown key is settled after the walk by keep_last_of_each_key().
          const std::uint32_t bit = 1u << field;
          if (seen & bit) {
            return unexpected(data_failure(fmt::format("duplicate field `{}`", key), key_at));
          }
          seen |= bit;
          return with_key(set_field(field, value, depth + 1), key);
        });
    if (!walked) return walked;
    // Goes through the table in order, so if several fields are missing the first one listed is
    // reported: an empty root object names `model`.
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if ((shape.required >> i & 1u) && !(seen >> i & 1u)) {
        return unexpected(data_failure(fmt::format("missing field `{}`", shape.fields[i]), at));
      }
    }
    if (extra) keep_last_of_each_key(*extra);
    return Ok{};
  }

  // A nested record: an object, or an array holding exactly its fields by position.
  template <class SetField>
  Read<Ok> record(od::value& v, std::size_t depth, const RecordShape& shape, SetField&& set_field) {
    auto type = r_.type_of(v);
    if (!type) return unexpected(std::move(type).error());
    const char* at = JsonReader::start_of(v);
    if (*type == od::json_type::object) {
      od::object object;
      if (auto error = v.get_object().get(object)) return unexpected(r_.syntax(error, at));
      return fields(object, at, depth, shape, nullptr, set_field);
    }
    if (*type == od::json_type::array && shape.positional) {
      od::array array;
      if (auto error = v.get_array().get(array)) return unexpected(r_.syntax(error, at));
      // Surplus elements are still validated and counted, so that the message gives the true
      // length: four values for a ToolCall give "invalid length 4, expected struct ToolCall with 3
      // elements". A short array has filled part of the target by the time its length is checked,
      // so callers must drop the target on failure.
      auto count = r_.for_each_element(array, [&](std::size_t index, od::value& e) -> Read<Ok> {
        if (index < shape.fields.size()) return set_field(index, e, depth + 1);
        return r_.copy(e, depth + 1, nullptr);
      });
      if (!count) return unexpected(std::move(count).error());
      const std::size_t expected = shape.fields.size();
      if (*count != expected) {
        return unexpected(
            data_failure(fmt::format("invalid length {}, expected struct {} with {} element{}",
                                     *count, shape.name, expected, expected == 1 ? "" : "s"),
                         at));
      }
      return Ok{};
    }
    return unexpected(r_.invalid_type(v, *type, fmt::format("struct {}", shape.name)));
  }

  // Works in two stages: first the fields in whatever order they come, then the rules for
  // `content`. Those depend on `role` and `tool_calls`, which may follow `content` in the input,
  // so they can be judged only at the end.
  Read<ChatMessage> message(od::value& v, std::size_t depth) {
    auto type = r_.type_of(v);
    if (!type) return unexpected(std::move(type).error());
    const char* at = JsonReader::start_of(v);
    if (*type != od::json_type::object) {
      return unexpected(r_.invalid_type(v, *type, "struct ChatMessage"));
    }
    od::object object;
    if (auto error = v.get_object().get(object)) return unexpected(r_.syntax(error, at));
    ChatMessage m;
    // The struct starts out as present, so this must be set before the walk; only a `content` key
    // that is met changes it.
    m.content_presence = ContentPresence::missing;
    // Remembered because a null content is judged after the iterator has moved past it.
    const char* null_content_at = nullptr;
    auto set = [&](std::size_t field, od::value& e, std::size_t d) -> Read<Ok> {
      switch (field) {
        case 0:
          return assign(role(e), m.role);
        case 1: {
          auto t = r_.type_of(e);
          if (!t) return unexpected(std::move(t).error());
          // content() would reject a null at once, so it is caught here and left to the check
          // after the walk.
          if (*t == od::json_type::null) {
            if (auto checked = r_.null_of(e); !checked) return checked;
            m.content_presence = ContentPresence::null;
            null_content_at = JsonReader::start_of(e);
            return Ok{};
          }
          m.content_presence = ContentPresence::present;
          return assign(content(e, d), m.content);
        }
        case 2:
          return optional(e, m.name, [&](od::value& s) { return string(s); });
        case 3:
          return optional(e, m.tool_call_id, [&](od::value& s) { return string(s); });
        default:
          return optional(e, m.tool_calls, [&](od::value& l) {
            return list(l, d, [&](od::value& c, std::size_t cd) { return tool_call(c, cd); });
          });
      }
    };
    if (auto done = fields(object, at, depth, kMessageShape, &m.extra, set); !done) {
      return unexpected(std::move(done).error());
    }
    // An empty tool_calls list counts, a null one does not, because optional() turns null into
    // absent. So an assistant message with "tool_calls": [] may leave its content out.
    const bool may_lack_content = m.role == MessageRole::assistant && m.tool_calls.has_value();
    if (m.content_presence == ContentPresence::missing && !may_lack_content) {
      return unexpected(data_failure("missing field `content`", at));
    }
    // This failure arises after fields() has returned, so the key that with_key() would have
    // attached is added by hand.
    if (m.content_presence == ContentPresence::null && !may_lack_content) {
      return unexpected(
          at_key(data_failure(std::string(kContentUntagged), null_content_at), "content"));
    }
    return m;
  }

  // Spelling must match exactly: "User" is an unknown variant. The four names mirror
  // to_string(MessageRole) and have to change together with it.
  Read<MessageRole> role(od::value& v) {
    auto type = r_.type_of(v);
    if (!type) return unexpected(std::move(type).error());
    if (*type != od::json_type::string) {
      return unexpected(r_.invalid_type(v, *type, "enum MessageRole"));
    }
    // Taken before string_of() reads the value, as the failure for an unknown role points at its
    // start.
    const char* at = JsonReader::start_of(v);
    auto text = r_.string_of(v);
    if (!text) return unexpected(std::move(text).error());
    if (*text == "system") return MessageRole::system;
    if (*text == "user") return MessageRole::user;
    if (*text == "assistant") return MessageRole::assistant;
    if (*text == "tool") return MessageRole::tool;
    return unexpected(data_failure(
        fmt::format("unknown variant `{}`, expected one of `system`, `user`, `assistant`, `tool`",
                    *text),
        at));
  }

  // Text or a list of parts, told apart by the JSON type. Why a list failed is not reported:
  // any data failure inside becomes the one untagged-enum message at the content.
  Read<MessageContent> content(od::value& v, std::size_t depth) {
    auto type = r_.type_of(v);
    if (!type) return unexpected(std::move(type).error());
    const char* at = JsonReader::start_of(v);
    if (*type == od::json_type::string) {
      auto text = r_.json_string_of(v);
      if (!text) return unexpected(std::move(text).error());
      return MessageContent(std::move(*text));
    }
    if (*type != od::json_type::array) {
      return unexpected(data_failure(std::string(kContentUntagged), at));
    }
    od::array array;
    if (auto error = v.get_array().get(array)) return unexpected(r_.syntax(error, at));
    MessageContent::Parts parts;
    auto walked = r_.for_each_element(array, [&](std::size_t, od::value& e) -> Read<Ok> {
      auto p = part(e, depth + 1);
      if (!p) return unexpected(std::move(p).error());
      parts.push_back(std::move(*p));
      return Ok{};
    });
    // A syntax failure keeps its own message and position, since the body is then not valid JSON
    // at all; only data failures are folded into the general message.
    if (!walked) {
      if (walked.error().kind == DecodeErrorKind::syntax)
        return unexpected(std::move(walked).error());
      return unexpected(data_failure(std::string(kContentUntagged), at));
    }
    return MessageContent(std::move(parts));
  }

  // An object tagged by "type". Its messages never reach the client (see content()).
  Read<ContentPart> part(od::value& v, std::size_t depth) {
    auto type = r_.type_of(v);
    if (!type) return unexpected(std::move(type).error());
    const char* at = JsonReader::start_of(v);
    if (*type != od::json_type::object) return unexpected(data_failure("not a content part", at));
    od::object object;
    if (auto error = v.get_object().get(object)) return unexpected(r_.syntax(error, at));

    // The tag may follow the variant's field and the iterator only runs forward, so a first
    // pass finds the tag and a second reads the fields. Keys are unescaped once, in the first
    // pass: unescaping writes into the parser's string buffer, which is sized for one pass.
    auto& keys = r_.scratch_keys();
    // The list belongs to the reader and is reused from part to part, so it must be emptied first.
    // A part cannot contain another part, so no inner call of this method replaces the keys before
    // the second pass has used them.
    keys.clear();
    std::optional<std::string_view> tag;
    // For {"text":"hi","type":"text"} this pass records the keys `text` and `type` and the tag
    // "text"; the second pass then reads index 0 and passes over index 1.
    auto first = r_.for_each_field(
        object, [&](std::string_view key, const char* key_at, od::value& value) -> Read<Ok> {
          keys.push_back(key);
          // Other values stay unread here; the second pass reads or validates them.
          if (key != "type") return Ok{};
          if (tag) return unexpected(data_failure("duplicate field `type`", key_at));
          auto t = r_.type_of(value);
          if (!t) return unexpected(std::move(t).error());
          if (*t != od::json_type::string) {
            return unexpected(data_failure("content part tag is not a string", at));
          }
          auto text = r_.string_of(value);
          if (!text) return unexpected(std::move(text).error());
          tag = *text;
          return Ok{};
        });
    if (!first) return unexpected(std::move(first).error());
    if (!tag) return unexpected(data_failure("missing field `type`", at));
    // Keeps the outcome as a bool, so that `tag`, which is only a view, is not needed after the
    // rewind.
    const bool is_text = *tag == "text";
    if (!is_text && *tag != "image_url") {
      return unexpected(data_failure(fmt::format("unknown variant `{}`", *tag), at));
    }
    // Goes back to the start of the object. Both passes visit the fields in the same order, which
    // is what makes an index in the second match the key recorded in the first.
    if (auto error = object.reset().error()) return unexpected(r_.syntax(error, at));

    const std::string_view field_name = is_text ? "text" : "image_url";
    bool have_field = false;
    TextPart text;
    ImagePart image;
    auto second = r_.for_each_value(
        object, [&](std::size_t index, const char* key_at, od::value& value) -> Read<Ok> {
          const std::string_view key = index < keys.size() ? keys[index] : std::string_view();
          if (key == "type") return Ok{};  // read in the first pass
          // The other variant's field counts as unknown too: an `image_url` inside a text part is
          // validated and dropped.
          if (key != field_name) return r_.copy(value, depth + 1, nullptr);
          if (have_field) {
            return unexpected(
                data_failure(fmt::format("duplicate field `{}`", field_name), key_at));
          }
          have_field = true;
          if (is_text) return assign(json_string(value), text.text);
          return assign(image_url(value, depth + 1), image.image_url);
        });
    if (!second) return unexpected(std::move(second).error());
    if (!have_field) {
      return unexpected(data_failure(fmt::format("missing field `{}`", field_name), at));
    }
    if (is_text) return ContentPart(std::move(text));
    return ContentPart(std::move(image));
  }

  // This reader and the ones for tools, tool calls and stream options share a pattern: record()
  // accepts the object or the array form and calls the lambda with the field's index in the shape
  // table, and `out` is returned only if the entire record was read.
  Read<ImageUrl> image_url(od::value& v, std::size_t depth) {
    ImageUrl out;
    auto done = record(v, depth, kImageUrlShape, [&](std::size_t f, od::value& e, std::size_t) {
      if (f == 0) return assign(string(e), out.url);
      return optional(e, out.detail, [&](od::value& s) { return string(s); });
    });
    if (!done) return unexpected(std::move(done).error());
    return out;
  }

  Read<Tool> tool(od::value& v, std::size_t depth) {
    Tool out;
    auto done = record(v, depth, kToolShape, [&](std::size_t f, od::value& e, std::size_t d) {
      if (f == 0) return assign(string(e), out.type);
      return assign(tool_function(e, d), out.function);
    });
    if (!done) return unexpected(std::move(done).error());
    return out;
  }

  Read<ToolFunction> tool_function(od::value& v, std::size_t depth) {
    ToolFunction out;
    auto done =
        record(v, depth, kToolFunctionShape, [&](std::size_t f, od::value& e, std::size_t d) {
          if (f == 0) return assign(string(e), out.name);
          // A null description becomes absent, unlike a null `parameters`.
          if (f == 1) {
            return optional(e, out.description, [&](od::value& s) { return json_string(s); });
          }
          // Any JSON value, an explicit null included, is kept.
          return assign(json_value(e, d), out.parameters);
        });
    if (!done) return unexpected(std::move(done).error());
    return out;
  }

  Read<ToolCall> tool_call(od::value& v, std::size_t depth) {
    ToolCall out;
    auto done = record(v, depth, kToolCallShape, [&](std::size_t f, od::value& e, std::size_t d) {
      if (f == 0) return assign(string(e), out.id);
      if (f == 1) return assign(string(e), out.type);
      return assign(tool_call_function(e, d), out.function);
    });
    if (!done) return unexpected(std::move(done).error());
    return out;
  }

  // `arguments` must be a JSON string; an object in its place fails. What the string holds is not
  // examined here, so it need not be valid JSON itself.
  Read<ToolCallFunction> tool_call_function(od::value& v, std::size_t depth) {
    ToolCallFunction out;
    auto done =
        record(v, depth, kToolCallFunctionShape, [&](std::size_t f, od::value& e, std::size_t) {
          if (f == 0) return assign(string(e), out.name);
          return assign(json_string(e), out.arguments);
        });
    if (!done) return unexpected(std::move(done).error());
    return out;
  }

  // A mode string or a named function. Like content, a failure inside is reported only as
  // the untagged-enum message.
  Read<ToolChoice> tool_choice(od::value& v, std::size_t depth) {
    auto type = r_.type_of(v);
    if (!type) return unexpected(std::move(type).error());
    const char* at = JsonReader::start_of(v);
    // The mode is not checked against a list of known words, so an unfamiliar one is kept as it
    // came.
    if (*type == od::json_type::string) {
      auto text = r_.string_of(v);
      if (!text) return unexpected(std::move(text).error());
      return ToolChoice(std::string(*text));
    }
    if (*type == od::json_type::object || *type == od::json_type::array) {
      ToolChoiceObject out;
      auto done =
          record(v, depth, kToolChoiceObjectShape, [&](std::size_t f, od::value& e, std::size_t d) {
            if (f == 0) return assign(string(e), out.type);
            // `function` is a record of its own, read straight into out.function. It has a single
            // field, so the index needs no test.
            return record(e, d, kToolChoiceFunctionShape,
                          [&](std::size_t, od::value& n, std::size_t) {
                            return assign(string(n), out.function.name);
                          });
          });
      if (done) return ToolChoice(std::move(out));
      // A data failure falls through to the message that a number or a boolean gets as well. Null
      // does not come this far, because optional() has already taken it as absent.
      if (done.error().kind == DecodeErrorKind::syntax) return unexpected(std::move(done).error());
    }
    return unexpected(data_failure(std::string(kToolChoiceUntagged), at));
  }

  Read<StreamOptions> stream_options(od::value& v, std::size_t depth) {
    StreamOptions out;
    auto done = record(v, depth, kStreamOptionsShape, [&](std::size_t, od::value& e, std::size_t) {
      return assign(boolean(e), out.include_usage);
    });
    if (!done) return unexpected(std::move(done).error());
    return out;
  }

  // ---- values ----------------------------------------------------------------------------

  Read<JsonValue> json_value(od::value& v, std::size_t depth) {
    // The writer puts its text into out.json, so `out` must be declared first and outlive it. A
    // failed copy returns the failure and drops the partial text.
    JsonValue out;
    JsonWriter writer(out.json);
    if (auto done = r_.copy(v, depth, &writer); !done) return unexpected(std::move(done).error());
    return out;
  }

  // The result must outlive the parser's buffers, so the view from string_of() is copied into a
  // string of its own. Null is refused like any other type; fields that may be null are wrapped in
  // optional().
  Read<std::string> string(od::value& v) {
    auto type = r_.type_of(v);
    if (!type) return unexpected(std::move(type).error());
    if (*type != od::json_type::string) return unexpected(r_.invalid_type(v, *type, "a string"));
    auto text = r_.string_of(v);
    if (!text) return unexpected(std::move(text).error());
    return std::string(*text);
  }

  // A string the gateway only relays: kept escaped where it can be (see JsonString).
  Read<JsonString> json_string(od::value& v) {
    auto type = r_.type_of(v);
    if (!type) return unexpected(std::move(type).error());
    if (*type != od::json_type::string) return unexpected(r_.invalid_type(v, *type, "a string"));
    return r_.json_string_of(v);
  }

  Read<bool> boolean(od::value& v) {
    auto type = r_.type_of(v);
    if (!type) return unexpected(std::move(type).error());
    if (*type != od::json_type::boolean) {
      return unexpected(r_.invalid_type(v, *type, "a boolean"));
    }
    return r_.boolean_of(v);
  }

  // Parsed from the number's text straight to the nearest 32-bit float, so that no double
  // rounding can pick a neighbour; numbers outside the float range (overflow, or so small
  // that they would become zero) do not fit and fail.
  Read<float> f32(od::value& v) {
    auto type = r_.type_of(v);
    if (!type) return unexpected(std::move(type).error());
    if (*type != od::json_type::number) return unexpected(r_.invalid_type(v, *type, "f32"));
    auto text = r_.number_of(v);
    if (!text) return unexpected(std::move(text).error());
    float value = 0;
    const char* end = text->data() + text->size();
    // from_chars stops at `end`, so the text needs no terminator. It reports 1e39 as out of range,
    // the largest float being about 3.4e38; the `stop != end` test refuses a number that was only
    // partly consumed.
    const auto [stop, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || stop != end) {
      return unexpected(data_failure(
          fmt::format("invalid value: {} `{}`, expected f32",
                      detail::is_integer_text(*text) ? "integer" : "floating point", *text),
          text->data()));
    }
    return value;
  }

  Read<std::uint32_t> u32(od::value& v) {
    auto type = r_.type_of(v);
    if (!type) return unexpected(std::move(type).error());
    if (*type != od::json_type::number) return unexpected(r_.invalid_type(v, *type, "u32"));
    auto text = r_.number_of(v);
    if (!text) return unexpected(std::move(text).error());
    // A fraction is a type failure, while an integer that does not fit is a value failure: 1.5
    // gives "invalid type" and 4294967296 gives "invalid value".
    if (!detail::is_integer_text(*text)) {
      return unexpected(data_failure(
          fmt::format("invalid type: floating point `{}`, expected u32", *text), text->data()));
    }
    // Parsed with 64 bits and then compared with the 32-bit limit: 4294967295 passes, 4294967296
    // parses but is too large, and a number beyond 64 bits sets `ec`. Negative numbers are
    // refused.
    std::uint64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [stop, ec] = std::from_chars(text->data(), end, value);
    if (text->front() == '-' || ec != std::errc() || stop != end ||
        value > std::numeric_limits<std::uint32_t>::max()) {
      return unexpected(data_failure(
          fmt::format("invalid value: integer `{}`, expected u32", *text), text->data()));
    }
    return static_cast<std::uint32_t>(value);
  }

  // Reads an array by giving each element to `read_one`, one level deeper than the list itself;
  // the item type follows from what `read_one` returns. An empty array gives an empty vector, and
  // the first bad item fails the whole list.
  template <class ReadOne>
  auto list(od::value& v, std::size_t depth, ReadOne&& read_one) -> Read<std::vector<
      typename ReadValue<std::invoke_result_t<ReadOne&, od::value&, std::size_t>>::type>> {
    using Item = typename ReadValue<std::invoke_result_t<ReadOne&, od::value&, std::size_t>>::type;
    auto type = r_.type_of(v);
    if (!type) return unexpected(std::move(type).error());
    if (*type != od::json_type::array) {
      return unexpected(r_.invalid_type(v, *type, "a sequence"));
    }
    od::array array;
    if (auto error = v.get_array().get(array)) {
      return unexpected(r_.syntax(error, JsonReader::start_of(v)));
    }
    std::vector<Item> items;
    auto walked = r_.for_each_element(array, [&](std::size_t, od::value& e) -> Read<Ok> {
      auto item = read_one(e, depth + 1);
      if (!item) return unexpected(std::move(item).error());
      items.push_back(std::move(*item));
      return Ok{};
    });
    if (!walked) return unexpected(std::move(walked).error());
    return items;
  }

  // JSON null and a missing key both give the absent state.
  template <class T, class ReadOne>
  Read<Ok> optional(od::value& v, std::optional<T>& out, ReadOne&& read_one) {
    auto type = r_.type_of(v);
    if (!type) return unexpected(std::move(type).error());
    // The type alone does not settle it: null_of() reads the literal as well, and a failure there
    // is returned instead of an absent value.
    if (*type == od::json_type::null) {
      if (auto checked = r_.null_of(v); !checked) return checked;
      out.reset();
      return Ok{};
    }
    // `read_one` is called only for a value that is not null, so the readers passed in need no
    // null case of their own.
    return assign(read_one(v), out);
  }

  JsonReader& r_;
};

}  // namespace

// The parser and the copy buffer live as long as the decoder, so later bodies reuse their memory.
// A document depends on the parser that produced it, and starting another iteration ends its use;
// one Impl must therefore not serve two decodes at once.
struct RequestDecoder::Impl {
  od::parser parser;
  std::unique_ptr<char[]> buffer;
  std::size_t buffer_capacity = 0;

  DecodeResult decode_copy(std::string_view json) {
    const std::size_t needed = json.size() + kJsonPadding;
    // The buffer only grows: a 5,000-byte body after a 9,000-byte one fits into the existing
    // allocation. Growing need not preserve the old bytes or clear the new ones, because the body
    // and its padding are written right after.
    if (buffer_capacity < needed) {
      buffer = std::make_unique_for_overwrite<char[]>(needed);
      buffer_capacity = needed;
    }
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!json.empty()) std::memcpy(buffer.get(), json.data(), json.size());
    // Also clears what an earlier, longer body may have left beyond the new end.
    std::memset(buffer.get() + json.size(), 0, kJsonPadding);
    return run(buffer.get(), json.size(), needed);
  }

  // `data` must have `capacity` readable bytes, at least kJsonPadding more than `size`, and must
  // stay unchanged until the call returns: values are parsed as they are reached, and the body may
  // be walked twice.
  DecodeResult run(const char* data, std::size_t size, std::size_t capacity) {
    od::document document;
    const auto parsed = parser.iterate(data, size, capacity).get(document);
    // Made before the result of iterate() is tested, because the reader is what turns a parser
    // error into a DecodeError.
    JsonReader reader(data, size, document);
    if (parsed) return unexpected(reader.to_decode_error(reader.document_fault(parsed)));
    auto request = Decoder(reader).request(document);
    if (request) return std::move(*request);
    Failure failure = std::move(request).error();
    // For example, {"model":1,"messages":[} fails first on the type of `model`, yet the answer is
    // the syntax error in the unfinished array.
    if (failure.kind == DecodeErrorKind::data) {
      // A data failure stands only for a well-formed body; the first pass stopped at the
      // failure, so walk the whole body once more.
      od::document again;
      if (auto error = parser.iterate(data, size, capacity).get(again)) {
        return unexpected(reader.to_decode_error(reader.document_fault(error)));
      }
      JsonReader validator(data, size, again);
      // The data failure found first is replaced only if this walk fails; in a well-formed body it
      // remains the answer.
      if (auto valid = validator.validate_document(); !valid) failure = std::move(valid).error();
    }
    return unexpected(reader.to_decode_error(failure));
  }
};

RequestDecoder::RequestDecoder() : impl_(std::make_unique<Impl>()) {}
// The destructor and the moves are defined here, after Impl, because destroying or replacing it
// needs the complete type. A moved-from decoder holds no Impl, so another must be assigned to it
// before it decodes again.
RequestDecoder::~RequestDecoder() = default;
RequestDecoder::RequestDecoder(RequestDecoder&&) noexcept = default;
RequestDecoder& RequestDecoder::operator=(RequestDecoder&&) noexcept = default;

DecodeResult RequestDecoder::decode(std::string_view json) { return impl_->decode_copy(json); }

DecodeResult RequestDecoder::decode_in_place(const std::string& body) {
  // The bytes between size() and capacity() belong to the string's allocation; the parser
  // reads into them but never depends on their content.
  if (body.capacity() - body.size() >= kJsonPadding) {
    // The full capacity is passed on so that the parser can see the padding is there. A string
    // whose spare room is smaller takes the copying path instead, with the same result.
    return impl_->run(body.data(), body.size(), body.capacity());
  }
  return impl_->decode_copy(body);
}

namespace {

// A decoder per thread: its buffers grow to the largest body seen and are reused, which
// spares every request megabytes of allocation and page faults. Nothing of one body is
// visible in the result for the next.
RequestDecoder& thread_decoder() {
  // Created when a thread decodes its first body and kept until that thread ends, so the memory
  // held grows with the number of threads that decode.
  thread_local RequestDecoder decoder;
  return decoder;
}

}  // namespace

// Copies the text into the padded buffer, so nothing is required of the bytes that follow the
// view.
DecodeResult decode_chat_request(std::string_view json) { return thread_decoder().decode(json); }

// Spares the copy if the string has at least kJsonPadding bytes of unused capacity, so it pays to
// reserve that much when the body is collected.
DecodeResult decode_chat_request_in_place(const std::string& body) {
  return thread_decoder().decode_in_place(body);
}

}  // namespace tollgard::types
