#pragma once
// Encoding of a chat-completion request as the body of an outbound call: compact JSON, the
// fields of each record in their declared order, absent optional fields left out, keys kept
// in `extra` after the known ones. temperature and top_p are written in the shortest form
// that reads back as the same 32-bit float.
#include <string>

#include "types/chat_request.hpp"

namespace tollgard::types {

// Appends the encoded request to `out`, reserving room for it first.
void encode_chat_request(const ChatCompletionRequest& request, std::string& out);
std::string encode_chat_request(const ChatCompletionRequest& request);

}  // namespace tollgard::types
