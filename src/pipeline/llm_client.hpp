#pragma once
// The pipeline's client for the local model server: the `llm` settings and an HTTP client of
// its own whose whole-request limit is `llm.timeout_secs`. State only: nothing calls it.
#include <memory>
#include <string>

#include "config/config.hpp"
#include "net/http_client.hpp"
#include "util/result.hpp"

namespace tollgard::pipeline {

class LlmClient {
 public:
  // Fails with the HTTP library's message when its client cannot be built.
  static Result<LlmClient, std::string> create(config::LlmConfig settings);

  const config::LlmConfig& settings() const { return settings_; }

 private:
  LlmClient(config::LlmConfig settings, std::shared_ptr<const net::HttpClient> client)
      : settings_(std::move(settings)), client_(std::move(client)) {}

  config::LlmConfig settings_;
  std::shared_ptr<const net::HttpClient> client_;
};

}  // namespace tollgard::pipeline
