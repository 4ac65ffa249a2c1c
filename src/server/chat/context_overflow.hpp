#pragma once
// Whether a local model server's refusal says that the conversation is too long for its
// context, which lets a streamed request that fast routing moved to the local model fall back to
// the remote side. One table of markers (context_overflow.cpp) for every server.
#include <string_view>

namespace tollgard::server::chat {

// A 400 whose body holds any marker, the generic words "exceed" and "context" included; a 500
// whose body holds a marker that names one server's overflow (llama.cpp, vLLM, Ollama), since
// some servers report an overflow as a server error. Markers are compared as they are written
// (case-sensitive substrings). Any other status is no overflow.
bool is_context_overflow(unsigned status, std::string_view body);

}  // namespace tollgard::server::chat
