#include "server/chat/context_overflow.hpp"

#include <algorithm>

namespace tollgard::server::chat {

namespace {

struct Marker {
  std::string_view text;
  // Names one server's overflow, so it counts on a 500 too. The generic words are too common
  // in server errors to move a 500 to the remote side.
  bool server_specific;
};

// Every server-specific marker also holds one of the generic words, so for a 400 the table
// decides as the generic words alone do.
constexpr Marker kMarkers[] = {
    {"exceed", false},
    {"context", false},
    // llama.cpp's server: {"error":{"code":400,"message":"request (4476 tokens) exceeds the
    // available context size (4096 tokens), try increasing it","type":"exceed_context_size_error",
    // "n_prompt_tokens":4476,"n_ctx":4096}}; releases of late 2025 sent the same type with code
    // and status 500 and "the request exceeds the available context size. try increasing the
    // context size or enable context shift". Ollama relays this text from its runner too.
    {"exceed_context_size_error", true},
    {"exceeds the available context size", true},
    // llama.cpp when the context fills up: 500 {"error":{"code":500,"message":"Context size has
    // been exceeded.","type":"server_error"}}.
    {"Context size has been exceeded", true},
    // vLLM: 400 {"object":"error","message":"This model's maximum context length is 4096 tokens.
    // However, you requested 5000 tokens (...). Please reduce the length of the messages or
    // completion.","type":"BadRequestError","param":null,"code":400}; later releases put the
    // same message under {"error":{...}}.
    {"maximum context length", true},
    // Ollama: {"error":"the input length exceeds the context length"}, status 500 in earlier
    // releases and 400 in later ones; its OpenAI-compatible route words it as
    // {"error":{"message":"the input length exceeds the context length","type":"api_error",...}}.
    {"input length exceeds the context length", true},
};

}  // namespace

bool is_context_overflow(unsigned status, std::string_view body) {
  if (status != 400 && status != 500) return false;
  const bool any_marker = status == 400;
  return std::any_of(std::begin(kMarkers), std::end(kMarkers), [&](const Marker& marker) {
    return (any_marker || marker.server_specific) &&
           body.find(marker.text) != std::string_view::npos;
  });
}

}  // namespace tollgard::server::chat
