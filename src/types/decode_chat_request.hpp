#pragma once
// Decoding of a chat-completion request body. The body must be exactly one well-formed JSON
// value in strict UTF-8 (anything else is a syntax failure, answered 400) that fits the
// request records of chat_request.hpp (anything else is a data failure, answered 422). Every
// value is validated, including those the gateway keeps without interpreting (`extra`,
// tool `parameters`) and those it drops, so malformed JSON is never forwarded.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "types/chat_request.hpp"
#include "types/decode_error.hpp"
#include "util/result.hpp"

namespace tollgard::types {

// Readable bytes the parser needs after the last byte of the body.
inline constexpr std::size_t kJsonPadding = 64;
// Deepest nesting of arrays and objects accepted anywhere in a body (the request object is
// level 1); deeper bodies are a syntax failure.
inline constexpr std::size_t kMaxJsonDepth = 128;

using DecodeResult = Result<ChatCompletionRequest, DecodeError>;

// One decoder owns the parser's buffers, which grow to the largest body it has seen and are
// reused; keep one per thread. It carries nothing from one body to the next.
class RequestDecoder {
 public:
  RequestDecoder();
  ~RequestDecoder();
  RequestDecoder(RequestDecoder&&) noexcept;
  RequestDecoder& operator=(RequestDecoder&&) noexcept;

  // Copies the body once into the decoder's padded buffer.
  DecodeResult decode(std::string_view json);
  // Decodes `body` where it lies when its spare capacity holds kJsonPadding bytes (reserve
  // size + kJsonPadding before filling it); copies it otherwise.
  DecodeResult decode_in_place(const std::string& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The same through a decoder kept by the calling thread.
DecodeResult decode_chat_request(std::string_view json);
DecodeResult decode_chat_request_in_place(const std::string& body);

}  // namespace tollgard::types
