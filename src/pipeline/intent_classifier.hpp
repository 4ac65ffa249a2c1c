#pragma once
// The classifier holder of the pipeline: a record of the routing settings it was built with.
// State only: request routing reads the configuration and runs FastClassifier itself.
#include <string>
#include <vector>

#include "config/config.hpp"

namespace tollgard::pipeline {

struct IntentClassifier {
  std::vector<std::string> local_only_intents;
  std::vector<std::string> remote_only_intents;
  std::vector<std::string> fast_local_intents;
  float confidence_threshold = 0.8f;
  bool uncertain_fallback_to_remote = true;

  static IntentClassifier from(const config::RoutingConfig& routing) {
    return {routing.local_only_intents, routing.remote_only_intents, routing.fast_local_intents,
            routing.confidence_threshold, routing.uncertain_fallback_to_remote};
  }
};

}  // namespace tollgard::pipeline
