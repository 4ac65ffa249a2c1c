// The rules parsing cannot enforce, in a fixed order so that the first violated rule is the
// one reported.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "config/config.hpp"
#include "util/quoted_form.hpp"

namespace tollgard::config {
namespace {

// Why a certificate bundle cannot be read, or nothing when it can: the file is opened and its
// first byte read, so that a missing file, a directory and a file without read permission are
// reported at start-up (or reload) rather than by every HTTPS request's handshake. What the
// file holds is judged by the TLS library when a connection needs it.
std::optional<std::string> why_unreadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    char byte = 0;
    ssize_t n = 0;
    do {
      n = ::read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) error = errno;
    ::close(fd);
  }
  if (error == 0) return std::nullopt;
  return fmt::format("{} (os error {})", std::system_category().message(error), error);
}

Result<Ok, ConfigError> check_ca_file(const std::optional<PositionedText>& ca_file,
                                      std::string_view key) {
  if (!ca_file) return Ok{};
  const auto problem = why_unreadable(ca_file->text);
  if (!problem) return Ok{};
  std::string text =
      fmt::format("{}: cannot read {}: {}", key, quoted_form(ca_file->text), *problem);
  if (ca_file->at.line != 0) {
    text += fmt::format(" at line {} column {}", ca_file->at.line, ca_file->at.column);
  }
  return unexpected(ConfigError::validation(std::move(text)));
}

}  // namespace

Result<Ok, ConfigError> Config::validate() const {
  if (server.bind.empty()) {
    return unexpected(ConfigError::validation("server.bind must not be empty"));
  }
  if (auto readable = check_ca_file(server.ca_file, "server.ca_file"); !readable) return readable;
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
  // One pass: each entry's url and certificate bundle, then its models against every model seen so
  // far (this entry's earlier models included), so that a model names at most one upstream.
  std::unordered_set<std::string_view> models_seen;
  for (std::size_t i = 0; i < upstreams.size(); ++i) {
    const UpstreamConfig& upstream = upstreams[i];
    if (upstream.url.empty()) {
      return unexpected(ConfigError::validation(
          fmt::format("upstreams[{}] url must not be empty", upstream.name)));
    }
    if (auto readable = check_ca_file(upstream.ca_file, fmt::format("upstreams[{}].ca_file", i));
        !readable) {
      return readable;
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
