#include "server/chat/routing_plan.hpp"

#include <algorithm>
#include <utility>

#include "intent/fast_classifier.hpp"
#include "server/catalog/modified_model_name.hpp"
#include "server/chat/local_budget.hpp"
#include "util/ascii_case.hpp"
#include "util/log.hpp"

namespace tollgard::server::chat {

namespace {

// Fast routing: a conversation whose intent may be answered locally goes to the local model
// with the messages that fit its context. Returns whether fast routing decided the request
// (whether or not any message fitted).
bool apply_fast_route(const config::Config& config, RoutingPlan& plan) {
  auto route = decide_fast_route(config, plan.request);
  if (!route) return false;
  const bool stream = plan.delivery == Delivery::stream;
  const std::string_view label = stream ? "Fast routing" : "Fast routing (non-stream)";
  const std::string_view intent = types::to_string(route->classification.intent);
  const float confidence = route->classification.confidence;
  plan.classification = route->classification;
  auto& messages = plan.request.messages;
  if (route->kept.empty()) {
    log::info(log::kServerTarget,
              "{}: intent={} conf={:.2f} — all {} messages exceed local budget, falling back{}",
              label, intent, confidence, messages.size(), stream ? " to remote" : "");
    return true;
  }
  log::info(log::kServerTarget, "{}: intent={} conf={:.2f} → local LLM, messages {}/{}", label,
            intent, confidence, route->kept.size(), messages.size());
  plan.client_messages = std::exchange(messages, std::move(route->kept));
  plan.request.model = config.llm.model;
  return true;
}

// The messages a remote attempt would send: the client's own, which fast routing may have set
// aside for a fallback.
std::vector<types::ChatMessage>& remote_bound_messages(RoutingPlan& plan) {
  return plan.client_messages ? *plan.client_messages : plan.request.messages;
}

// Applies the guard's action to the plan; the flows then only run it.
void apply_secrets_verdict(const config::Config& config, const boundary::Guard& guard,
                           RoutingPlan& plan, boundary::Inspection inspection) {
  SecretsVerdict verdict;
  verdict.action = inspection.action;
  switch (inspection.action) {
    case config::BoundaryAction::audit:
      break;
    case config::BoundaryAction::redact:
      if (plan.first == Target::remote) {
        plan.request.messages = guard.redact(std::move(plan.request.messages), inspection);
      } else {
        // The local model gets the text as written; only a fallback's copy is redacted.
        plan.client_messages = guard.redact(
            plan.client_messages ? std::move(*plan.client_messages) : plan.request.messages,
            inspection);
      }
      break;
    case config::BoundaryAction::block:
      if (plan.first == Target::remote) {
        verdict.refused = true;
        break;
      }
      plan.fallback = Fallback::none;
      plan.client_messages.reset();
      verdict.local_only = true;
      break;
    case config::BoundaryAction::local:
      if (plan.first == Target::remote) {
        // Every message goes to the local model; one that does not fit is the local model's
        // failure to serve the request, answered as such.
        if (plan.client_messages) plan.request.messages = std::move(*plan.client_messages);
        plan.request.model = config.llm.model;
        plan.first = Target::local;
        plan.bypass = false;
      }
      plan.fallback = Fallback::none;
      plan.client_messages.reset();
      verdict.local_only = true;
      break;
  }
  verdict.inspection = std::move(inspection);
  plan.secrets = std::move(verdict);
}

// Scans what the plan may still send remote: nothing when the request stays local whatever
// happens.
void guard_secrets(const config::Config& config, const boundary::Guard& guard, RoutingPlan& plan) {
  if (plan.first == Target::local && plan.fallback == Fallback::none) return;
  plan.secrets_scanned = true;
  auto inspection = guard.inspect(remote_bound_messages(plan), plan.client.boundary_action);
  if (inspection) apply_secrets_verdict(config, guard, plan, std::move(*inspection));
}

}  // namespace

std::optional<FastRoute> decide_fast_route(const config::Config& config,
                                           const types::ChatCompletionRequest& request) {
  // A request that names the local model is already local; classifying it would change nothing.
  if (request.model == config.llm.model) return std::nullopt;
  auto classification = intent::FastClassifier::classify_fast(request.messages);
  const std::string_view intent_name = types::to_string(classification.intent);
  const auto& listed = config.routing.fast_local_intents;
  if (std::none_of(listed.begin(), listed.end(), [&](const std::string& entry) {
        return equals_ignoring_case(entry, intent_name);
      })) {
    return std::nullopt;
  }
  // A confidence that is not a number never qualifies; the comparison is false for NaN.
  if (!(classification.confidence >= config.routing.confidence_threshold)) return std::nullopt;
  auto kept = truncate_for_local(request.messages, local_token_budget(config.llm.max_context));
  return FastRoute{std::move(classification), std::move(kept)};
}

RoutingPlan plan_route(const config::Config& config, const boundary::Guard* guard,
                       types::ChatCompletionRequest request, ClientCredentials client,
                       bool bypass) {
  RoutingPlan plan;
  plan.delivery = request.stream.value_or(false) ? Delivery::stream : Delivery::whole;
  plan.bypass = bypass && plan.delivery == Delivery::whole;
  plan.client_model = catalog::modified_model_name(request.model);
  plan.request = std::move(request);
  plan.client = std::move(client);
  if (plan.bypass) {
    if (guard) guard_secrets(config, *guard, plan);
    return plan;
  }

  const bool fast = !plan.client.skip_classification && apply_fast_route(config, plan);
  plan.first = plan.request.model == config.llm.model ? Target::local : Target::remote;
  if (plan.first == Target::local && fast) {
    plan.fallback =
        plan.delivery == Delivery::stream ? Fallback::on_connect_or_overflow : Fallback::on_failure;
  }
  if (guard) guard_secrets(config, *guard, plan);
  // A stream asks for its usage in the last event, unless the client chose.
  if (plan.delivery == Delivery::stream && !plan.request.stream_options) {
    plan.request.stream_options = types::StreamOptions{true};
  }
  return plan;
}

types::ChatCompletionRequest remote_fallback_request(RoutingPlan& plan) {
  types::ChatCompletionRequest request = std::move(plan.request);
  request.model = plan.client_model;
  if (plan.client_messages) request.messages = std::move(*plan.client_messages);
  return request;
}

}  // namespace tollgard::server::chat
