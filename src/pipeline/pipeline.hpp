#pragma once
// The processing state built from a copy of the configuration at start-up: a local model client,
// a classifier holder and copies of the sections that have no effect on requests (text
// compression, image pipeline, tool execution). Everything in this folder holds state and no
// behaviour; no request path includes it. Building it checks that the local model client can
// be made.
#include <string>

#include "config/config.hpp"
#include "pipeline/intent_classifier.hpp"
#include "pipeline/llm_client.hpp"
#include "util/result.hpp"

namespace tollgard::pipeline {

struct Pipeline {
  config::Config config;
  LlmClient llm_client;
  IntentClassifier intent_classifier;
  config::ImagePipelineConfig image_pipeline;
  config::ToolExecutionConfig tool_execution;
  config::TextCompressionConfig text_compression;

  // Fails with the HTTP library's message when the local model client cannot be built.
  static Result<Pipeline, std::string> create(config::Config config);
};

}  // namespace tollgard::pipeline
