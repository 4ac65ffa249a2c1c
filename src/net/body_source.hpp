#pragma once
// Where a ResponseBody's bytes come from: one upstream transfer, whichever transport carries
// it. The contract is ResponseBody's (see http_client.hpp): next_chunk() never yields an empty
// chunk, nullopt marks the end, and after the end or an error further calls repeat it.
#include <optional>
#include <string>

#include "net/http_error.hpp"
#include "net/http_message.hpp"
#include "util/result.hpp"

namespace tollgard::net {

class BodySource {
 public:
  virtual ~BodySource() = default;

  virtual awaitable<Result<std::optional<std::string>, HttpError>> next_chunk() = 0;
  virtual awaitable<Result<std::string, HttpError>> read_all() = 0;
  // Whether next_chunk() would complete without waiting for the network: bytes already
  // received, or the end or a failure already known. May parse what was received.
  virtual bool ready() { return false; }
};

}  // namespace tollgard::net
