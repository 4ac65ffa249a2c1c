#pragma once
// The processing object built from a copy of the configuration at start-up. Request handlers
// do not read it; building it checks that the local model client can be made.
#include <string>

#include "config/config.hpp"
#include "intent/intent_classifier.hpp"
#include "llm/llm_client.hpp"
#include "util/result.hpp"

namespace tollgard::pipeline {

struct Pipeline {
  config::Config config;
  llm::LlmClient llm_client;
  intent::IntentClassifier intent_classifier;
  config::ImagePipelineConfig image_pipeline;
  config::ToolExecutionConfig tool_execution;
  config::TextCompressionConfig text_compression;

  // Fails with the HTTP library's message when the local model client cannot be built.
  static Result<Pipeline, std::string> create(config::Config config);
};

}  // namespace tollgard::pipeline
