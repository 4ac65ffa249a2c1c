/*
 * Turns a decoded chat request into JSON text by walking its records in a fixed order and handing
 * each piece to one JsonWriter over the caller's string. The public function first reserves an
 * estimate of the final size, then calls the write helpers; each helper closes whatever it opens,
 * so they can be nested and repeated. No failure is reported from here: raw JSON and texts marked
 * as escaped are handed to the writer as they are held, so they must already be well formed.
 */
#include "types/encode_chat_request.hpp"

#include "types/json_writer.hpp"

namespace tollgard::types {

namespace {

// A cheap bound for reserve(): the sizes of the texts (or of their escaped forms) plus the
// keys and punctuation around them, and an eighth more for escapes. Linear in records, not in
// bytes.
std::size_t extra_size(const ExtraFields& extra) {
  std::size_t n = 0;
  // The 4 covers two quotes, a colon and a comma: key `seed` with value `7` counts 4 + 1 + 4 = 9,
  // the length of `,"seed":7`.
  for (const auto& field : extra) n += field.key.size() + field.value.json.size() + 4;
  return n;
}

std::size_t estimated_size(const ChatCompletionRequest& request) {
  // A field without a term of its own below, such as temperature or tool_choice, has to fit in the
  // flat 256. When the estimate falls short, the string just grows again.
  std::size_t n = 256 + request.model.size() + extra_size(request.extra);
  for (const auto& m : request.messages) {
    n += 48 + extra_size(m.extra);
    if (m.content.is_text()) {
      n += m.content.text().bytes().size();
    } else {
      for (const auto& part : m.content.parts()) {
        if (const auto* text = std::get_if<TextPart>(&part)) {
          n += 24 + text->text.bytes().size();
        } else {
          const auto& image = std::get<ImagePart>(part).image_url;
          // The 12 is the length of `,"detail":""`; the 10 for name and the 18 for tool_call_id
          // below are counted the same way.
          n += 48 + image.url.size() + (image.detail ? image.detail->size() + 12 : 0);
        }
      }
    }
    if (m.name) n += 10 + m.name->size();
    if (m.tool_call_id) n += 18 + m.tool_call_id->size();
    if (m.tool_calls) {
      for (const auto& call : *m.tool_calls) {
        n += 64 + call.id.size() + call.type.size() + call.function.name.size() +
             call.function.arguments.bytes().size();
      }
    }
  }
  if (request.tools) {
    for (const auto& tool : *request.tools) {
      n += 64 + tool.type.size() + tool.function.name.size();
      if (tool.function.description) n += 18 + tool.function.description->bytes().size();
      if (tool.function.parameters) n += 16 + tool.function.parameters->json.size();
    }
  }
  if (request.stop) {
    for (const auto& s : *request.stop) n += 4 + s.size();
  }
  // For example, n = 800 gives 900.
  return n + n / 8;
}

// bytes() holds either plain text or text with its escapes already in place. The two must take
// different writer calls, because escaping the second kind again would double its backslashes.
void write_string(JsonWriter& w, const JsonString& s) {
  if (s.is_escaped()) {
    w.escaped_string(s.bytes());
  } else {
    w.string(s.bytes());
  }
}

void write_extra(JsonWriter& w, const ExtraFields& extra) {
  // Fields go out in the order they are held, and a key is not compared with the known ones, so
  // keeping `extra` free of known keys is up to whoever fills it.
  for (const auto& field : extra) {
    w.key(field.key);
    w.raw(field.value.json);
  }
}

void write_content(JsonWriter& w, const MessageContent& content) {
  if (content.is_text()) {
    write_string(w, content.text());
    return;
  }
  // An empty list of parts still gives `[]`, which differs from null and from a missing content.
  w.begin_array();
  for (const auto& part : content.parts()) {
    w.begin_object();
    if (const auto* text = std::get_if<TextPart>(&part)) {
      w.key("type");
      w.string("text");
      w.key("text");
      write_string(w, text->text);
    } else {
      // std::get throws std::bad_variant_access if the part is neither text nor image, so a new
      // kind of part needs its own branch here and in estimated_size.
      const auto& image = std::get<ImagePart>(part).image_url;
      w.key("type");
      w.string("image_url");
      w.key("image_url");
      w.begin_object();
      w.key("url");
      w.string(image.url);
      if (image.detail) {
        w.key("detail");
        w.string(*image.detail);
      }
      w.end_object();
    }
    w.end_object();
  }
  w.end_array();
}

void write_message(JsonWriter& w, const ChatMessage& m) {
  w.begin_object();
  w.key("role");
  w.string(to_string(m.role));
  // A message that came without content (or with null) goes out the same way.
  switch (m.content_presence) {
    case ContentPresence::present:
      w.key("content");
      write_content(w, m.content);
      break;
    case ContentPresence::null:
      w.key("content");
      w.null();
      break;
    case ContentPresence::missing:
      break;
  }
  if (m.name) {
    w.key("name");
    w.string(*m.name);
  }
  if (m.tool_call_id) {
    w.key("tool_call_id");
    w.string(*m.tool_call_id);
  }
  // A present but empty list is written as `[]`; only an absent one is left out. The same holds
  // for tools and stop.
  if (m.tool_calls) {
    w.key("tool_calls");
    w.begin_array();
    for (const auto& call : *m.tool_calls) {
      w.begin_object();
      w.key("id");
      w.string(call.id);
      w.key("type");
      w.string(call.type);
      w.key("function");
      w.begin_object();
      w.key("name");
      w.string(call.function.name);
      w.key("arguments");
      write_string(w, call.function.arguments);
      w.end_object();
      w.end_object();
    }
    w.end_array();
  }
  write_extra(w, m.extra);
  w.end_object();
}

void write_tool(JsonWriter& w, const Tool& tool) {
  w.begin_object();
  w.key("type");
  w.string(tool.type);
  w.key("function");
  w.begin_object();
  w.key("name");
  w.string(tool.function.name);
  if (tool.function.description) {
    w.key("description");
    write_string(w, *tool.function.description);
  }
  if (tool.function.parameters) {
    w.key("parameters");
    // The schema was kept as JSON text, so it is inserted unquoted; w.string would turn the object
    // into a string.
    w.raw(tool.function.parameters->json);
  }
  w.end_object();
  w.end_object();
}

void write_tool_choice(JsonWriter& w, const ToolChoice& choice) {
  // A mode is written as a bare string such as `"auto"`, while a named function takes the object
  // form.
  if (const auto* mode = std::get_if<std::string>(&choice)) {
    w.string(*mode);
    return;
  }
  const auto& object = std::get<ToolChoiceObject>(choice);
  w.begin_object();
  w.key("type");
  w.string(object.type);
  w.key("function");
  w.begin_object();
  w.key("name");
  w.string(object.function.name);
  w.end_object();
  w.end_object();
}

}  // namespace

void encode_chat_request(const ChatCompletionRequest& request, std::string& out) {
  // reserve takes a total capacity, not an increment, so the text already in `out` is counted too.
  out.reserve(out.size() + estimated_size(request));
  JsonWriter w(out);
  w.begin_object();
  w.key("model");
  w.string(request.model);
  w.key("messages");
  w.begin_array();
  for (const auto& m : request.messages) write_message(w, m);
  w.end_array();
  if (request.temperature) {
    w.key("temperature");
    w.number(*request.temperature);
  }
  if (request.top_p) {
    w.key("top_p");
    w.number(*request.top_p);
  }
  if (request.max_tokens) {
    w.key("max_tokens");
    w.uint(*request.max_tokens);
  }
  if (request.stream) {
    w.key("stream");
    w.boolean(*request.stream);
  }
  if (request.stream_options) {
    w.key("stream_options");
    w.begin_object();
    w.key("include_usage");
    // Once the options object is present, include_usage is written even when it is false.
    w.boolean(request.stream_options->include_usage);
    w.end_object();
  }
  if (request.tools) {
    w.key("tools");
    w.begin_array();
    for (const auto& tool : *request.tools) write_tool(w, tool);
    w.end_array();
  }
  if (request.tool_choice) {
    w.key("tool_choice");
    write_tool_choice(w, *request.tool_choice);
  }
  if (request.stop) {
    w.key("stop");
    // A single stop sequence also goes out as an array, of one element.
    w.begin_array();
    for (const auto& s : *request.stop) w.string(s);
    w.end_array();
  }
  write_extra(w, request.extra);
  w.end_object();
}

std::string encode_chat_request(const ChatCompletionRequest& request) {
  std::string out;
  encode_chat_request(request, out);
  return out;
}

}  // namespace tollgard::types
