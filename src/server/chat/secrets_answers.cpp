/*
 * Turns the guard's verdict, once routing has stored it in the plan, into counters, a log line and
 * error answers. report_secrets reads the plan without changing it and counts a refusal through
 * the verdict's refused flag, so secrets_refused only builds its error. secrets_local_unavailable
 * does count and log, so it should run once per failed request. Both error builders take the
 * verdict itself, so the caller must know that plan.secrets is set.
 */
#include "server/chat/secrets_answers.hpp"

#include <fmt/format.h>

#include <string>

#include "util/log.hpp"

namespace tollgard::server::chat {
namespace {

// "aws-access-key-id=1, jwt=2"
std::string rule_counts(const boundary::Inspection& inspection) {
  std::string out;
  for (const auto& rule : inspection.findings.counts) {
    if (!out.empty()) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}={}", rule.id, rule.count);
  }
  return out;
}

// The refused flag is tested first because `block` has two outcomes: planned remote it gives
// "refused", planned local it leaves the switch and gives "kept local", as `local` does.
std::string_view action_taken(const SecretsVerdict& verdict) {
  if (verdict.refused) return "refused";
  switch (verdict.action) {
    case config::BoundaryAction::audit:
      return "sent unchanged";
    case config::BoundaryAction::redact:
      return "redacted for the remote side";
    case config::BoundaryAction::local:
    case config::BoundaryAction::block:
      break;
  }
  return "kept local";
}

}  // namespace

void report_secrets(const AppState& state, const RoutingPlan& plan) {
  if (!plan.secrets_scanned) return;
  // Scanned but without a verdict means the inspection returned nothing, so only the scan is
  // counted.
  if (!plan.secrets) {
    state.stats->record([](stats::Stats& s) { s.boundary.requests_scanned += 1; });
    return;
  }
  const SecretsVerdict& verdict = *plan.secrets;
  const boundary::Inspection& inspection = verdict.inspection;
  log::warn(log::kServerTarget,
            "Boundary guard: secrets found (rules: {}; messages: {}) action={} — {}",
            rule_counts(inspection), fmt::join(inspection.findings.messages, ","),
            config::to_string(verdict.action), action_taken(verdict));
  state.stats->record([&](stats::Stats& s) {
    // The early return above counts its own scan, so a scanned request adds one on either path.
    s.boundary.requests_scanned += 1;
    for (const auto& rule : inspection.findings.counts) {
      s.boundary.record_findings(rule.id, rule.count);
    }
    s.boundary.record_action(config::to_string(verdict.action), verdict.refused);
  });
}

error::Error secrets_refused(const SecretsVerdict& verdict) {
  return error::Error::boundary_refused(
      fmt::format("the request holds secrets ({}) and may not be sent to a remote provider",
                  verdict.inspection.rule_list()));
}

error::Error secrets_local_unavailable(const AppState& state, const SecretsVerdict& verdict,
                                       std::string_view cause) {
  state.stats->record([](stats::Stats& s) { s.boundary.local_unavailable += 1; });
  log::error(log::kServerTarget,
             "Boundary guard: the local model could not serve a request kept local ({}); not "
             "falling back to remote",
             cause);
  return error::Error::boundary_local_unavailable(
      fmt::format("the request holds secrets ({}) and may only be served by the local model, "
                  "which could not serve it: {}",
                  verdict.inspection.rule_list(), cause));
}

}  // namespace tollgard::server::chat
