#pragma once
// The chat route's body extraction: the content type must be JSON, the body at most 2 MiB,
// well-formed JSON, and a valid chat request. Refusals are plain-text answers with their status.
#include <cstddef>

#include "net/http_message.hpp"
#include "types/chat_request.hpp"
#include "util/result.hpp"

namespace tollgard::server {

// "application/json" or "application/<anything>+json", parameters allowed, case-insensitive.
bool is_json_content_type(std::string_view content_type);

Result<types::ChatCompletionRequest, net::Response> extract_chat_request(
    const net::Request& request);

}  // namespace tollgard::server
