/*
 * Builds the HTTP client from the timeout first, then moves the settings in, so a failed build
 * yields no LlmClient.
 */
#include "pipeline/llm_client.hpp"

namespace tollgard::pipeline {

Result<LlmClient, std::string> LlmClient::create(config::LlmConfig settings) {
  net::ClientOptions options;
  options.request_timeout = std::chrono::seconds(settings.timeout_secs);
  auto client = net::HttpClient::create(options);
  if (!client) return unexpected(std::move(client).error());
  return LlmClient(std::move(settings), std::move(client).value());
}

}  // namespace tollgard::pipeline
