// The rules parsing cannot enforce, in a fixed order so that the first violated rule is the
// one reported.
#include <fmt/format.h>

#include <string_view>
#include <unordered_set>

#include "config/config.hpp"

namespace tollgard::config {

Result<Ok, ConfigError> Config::validate() const {
  if (server.bind.empty()) {
    return unexpected(ConfigError::validation("server.bind must not be empty"));
  }
  if (llm.endpoint.empty()) {
    return unexpected(ConfigError::validation("llm.endpoint must not be empty"));
  }
  // Written as "inside the range" so that NaN (".nan" in YAML) is refused too: a NaN
  // threshold would silently disable local routing.
  const float threshold = routing.confidence_threshold;
  if (!(threshold >= 0.0f && threshold <= 1.0f)) {
    return unexpected(
        ConfigError::validation("routing.confidence_threshold must be between 0.0 and 1.0"));
  }
  if (image_pipeline.max_dimension == 0) {
    return unexpected(
        ConfigError::validation("image_pipeline.max_dimension must be greater than 0"));
  }
  if (image_pipeline.jpeg_quality < 1 || image_pipeline.jpeg_quality > 100) {
    return unexpected(
        ConfigError::validation("image_pipeline.jpeg_quality must be between 1 and 100"));
  }
  // One pass: each entry's url, then its models against every model seen so far (this
  // entry's earlier models included), so that a model names at most one upstream.
  std::unordered_set<std::string_view> models_seen;
  for (const UpstreamConfig& upstream : upstreams) {
    if (upstream.url.empty()) {
      return unexpected(ConfigError::validation(
          fmt::format("upstreams[{}] url must not be empty", upstream.name)));
    }
    for (const std::string& model : upstream.models) {
      if (!models_seen.insert(model).second) {
        return unexpected(ConfigError::validation(
            fmt::format("upstreams: model '{}' is mapped to multiple upstreams", model)));
      }
    }
  }
  if (spend && spend->currency.empty()) {
    return unexpected(ConfigError::validation("spend.currency must not be empty"));
  }
  return Ok{};
}

}  // namespace tollgard::config
