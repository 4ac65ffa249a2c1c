#pragma once
// The body of a streamed answer under its StreamLimits (http_client.hpp), whichever transport
// carries it: each wait for the next chunk, or for the whole rest, ends by the limits, and one
// that passes them fails the body with a time-out, as the whole-request limit does.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/body_source.hpp"
#include "net/http_client.hpp"

namespace tollgard::net {

class TimedBody final : public BodySource {
 public:
  TimedBody(std::unique_ptr<BodySource> inner, StreamLimits limits, std::string url);

  awaitable<Result<std::optional<std::string>, HttpError>> next_chunk() override;
  awaitable<Result<std::string, HttpError>> read_all() override;
  bool ready() override;

 private:
  // The time-out of a wait (for a chunk, or for the whole rest) that was to end at `end`.
  // Kept, so that later calls repeat it; the transfer is let go of.
  HttpError time_out(StreamLimits::Clock::time_point end, bool whole);

  std::unique_ptr<BodySource> inner_;
  StreamLimits limits_;
  std::string url_;
  std::uint64_t received_ = 0;  // body bytes handed out
  std::optional<HttpError> failure_;
};

// The error of a request whose head did not arrive by `end`, the wait's end under `limits`.
HttpError head_time_out(const StreamLimits& limits, StreamLimits::Clock::time_point end,
                        std::string_view url);

}  // namespace tollgard::net
