/*
 * Assembles the pipeline state from one configuration, stopping at the first step if the local
 * model client cannot be built.
 */
#include "pipeline/pipeline.hpp"

namespace tollgard::pipeline {

Result<Pipeline, std::string> Pipeline::create(config::Config config) {
  auto llm_client = LlmClient::create(config.llm);
  if (!llm_client) return unexpected(std::move(llm_client).error());
  auto classifier = IntentClassifier::from(config.routing);
  auto image_pipeline = config.image_pipeline;
  auto tool_execution = config.tool_execution;
  auto text_compression = config.text_compression;
  // The braces evaluate left to right and move the configuration first, so whatever is read from
  // it must be taken above.
  return Pipeline{std::move(config),         std::move(llm_client).value(),
                  std::move(classifier),     std::move(image_pipeline),
                  std::move(tool_execution), std::move(text_compression)};
}

}  // namespace tollgard::pipeline
