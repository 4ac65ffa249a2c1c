#pragma once
// The boundary guard: finds secrets in what a request would send to a remote provider and says
// what the configuration wants done with them. What it reports is rule ids, counts and message
// indexes; no part of a secret leaves it except as redaction's placeholders.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boundary/request_scan.hpp"
#include "boundary/secret_scanner.hpp"
#include "config/config.hpp"
#include "types/chat_request.hpp"
#include "util/result.hpp"

namespace tollgard::boundary {

// What the guard found in one request's remote-bound messages and the action it calls for.
struct Inspection {
  config::BoundaryAction action = config::BoundaryAction::audit;
  // Kept so that redaction needs no second scan.
  RequestFindings findings;

  // "aws-access-key-id, github-token": the rule ids as the answers name them.
  std::string rule_list() const;
};

class Guard {
 public:
  // The built-in rules with the section's own in one scanner. A pattern the engine refuses,
  // or an `actions` entry that names no rule, is a Validation error with its position.
  static Result<std::shared_ptr<const Guard>, config::ConfigError> compile(
      const config::BoundaryConfig& config);

  // The findings in `messages` with the strictest action among them: a rule listed in
  // `actions` keeps its own, every other takes the profile's action when it has one, else the
  // section's. Absent when nothing was found.
  std::optional<Inspection> inspect(const std::vector<types::ChatMessage>& messages,
                                    std::optional<config::BoundaryAction> profile_action) const;

  // `messages`, the ones `inspect` was given, with each secret replaced by
  // "[REDACTED:<rule-id>:<n>]".
  std::vector<types::ChatMessage> redact(std::vector<types::ChatMessage> messages,
                                         const Inspection& inspection) const;

  Guard(SecretScanner scanner, std::vector<std::optional<config::BoundaryAction>> rule_actions,
        config::BoundaryAction default_action)
      : scanner_(std::move(scanner)),
        rule_actions_(std::move(rule_actions)),
        default_action_(default_action) {}

 private:
  SecretScanner scanner_;
  // Indexed like the scanner's rules: the action `actions` gives the rule, if any.
  std::vector<std::optional<config::BoundaryAction>> rule_actions_;
  config::BoundaryAction default_action_;
};

}  // namespace tollgard::boundary
