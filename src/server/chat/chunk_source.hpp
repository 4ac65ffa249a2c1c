#pragma once
// What the event-stream tap reads from: an upstream response body in the gateway, any other
// sequence of chunks where the tap is exercised on its own (tests, fuzzing).
#include <optional>
#include <string>

#include "net/http_error.hpp"
#include "net/http_message.hpp"
#include "util/result.hpp"

namespace tollgard::server::chat {

class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The next chunk of bytes, nullopt at the end, or the transport error that ended the body.
  // After the end or an error, further calls repeat that outcome.
  virtual net::awaitable<Result<std::optional<std::string>, net::HttpError>> next() = 0;
  // Whether next() would complete without waiting for the network.
  virtual bool ready() { return false; }
};

}  // namespace tollgard::server::chat
