/*
 * Turns the boundary settings into a scanner plus a table of per-rule actions, then applies both
 * to chat messages. compile validates the settings and reports mistakes in terms of the
 * configuration file. inspect scans messages and settles on one action for all findings, and
 * redact takes that inspection to rewrite the messages. The table is indexed by the scanner's rule
 * numbers, which is what links a finding to its action.
 */
#include "boundary/guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tollgard::boundary {
namespace {

std::string at(const config::FilePosition& position) {
  if (position.line == 0) return {};
  return fmt::format(" at line {} column {}", position.line, position.column);
}

// The scanner's index is used directly on the configuration lists, which works because compile
// copies both lists in order and skips no entry. Errors of built-in rules or the platform belong
// to no entry, so they carry no position.
config::ConfigError scanner_error(const config::BoundaryConfig& config, const ScannerError& e) {
  switch (e.entry) {
    case ScannerError::Entry::custom_rule:
      return config::ConfigError::validation(
          fmt::format("boundary.custom_rules[{}].pattern: {}{}", e.index, e.message,
                      at(config.custom_rules[e.index].pattern.at)));
    case ScannerError::Entry::allow_pattern:
      return config::ConfigError::validation(fmt::format("boundary.allow_patterns[{}]: {}{}",
                                                         e.index, e.message,
                                                         at(config.allow_patterns[e.index].at)));
    case ScannerError::Entry::builtin_rule:
    case ScannerError::Entry::platform:
      break;
  }
  return config::ConfigError::validation("boundary: " + e.display());
}

}  // namespace

std::string Inspection::rule_list() const {
  std::string out;
  for (const RuleCount& rule : findings.counts) {
    if (!out.empty()) out += ", ";
    out += rule.id;
  }
  return out;
}

Result<std::shared_ptr<const Guard>, config::ConfigError> Guard::compile(
    const config::BoundaryConfig& config) {
  ScannerSettings settings;
  settings.allow = config.allow;
  for (const auto& pattern : config.allow_patterns) settings.allow_patterns.push_back(pattern.text);
  for (std::size_t i = 0; i < config.custom_rules.size(); ++i) {
    const config::BoundaryRule& rule = config.custom_rules[i];
    if (rule.id.empty()) {
      return unexpected(config::ConfigError::validation(
          fmt::format("boundary.custom_rules[{}].id must not be empty{}", i, at(rule.pattern.at))));
    }
    settings.custom_rules.push_back({rule.id, rule.pattern.text});
  }
  auto scanner = SecretScanner::compile(settings);
  if (!scanner) return unexpected(scanner_error(config, scanner.error()));

  // One slot for each rule the scanner knows; an empty slot means the rule has no action of its
  // own and takes the fallback in inspect.
  std::vector<std::optional<config::BoundaryAction>> rule_actions(scanner->rule_count());
  for (const config::BoundaryRuleAction& entry : config.actions) {
    std::size_t rule = 0;
    while (rule < scanner->rule_count() &&
           scanner->rule_id(static_cast<std::uint32_t>(rule)) != entry.rule.text) {
      ++rule;
    }
    if (rule == scanner->rule_count()) {
      return unexpected(config::ConfigError::validation(fmt::format(
          "boundary.actions: no rule is named `{}`{}", entry.rule.text, at(entry.rule.at))));
    }
    // When two entries name the same rule, the later one wins.
    rule_actions[rule] = entry.action;
  }
  return std::make_shared<const Guard>(std::move(scanner).value(), std::move(rule_actions),
                                       config.action);
}

std::optional<Inspection> Guard::inspect(
    const std::vector<types::ChatMessage>& messages,
    std::optional<config::BoundaryAction> profile_action) const {
  Inspection inspection;
  inspection.findings = scan_messages(scanner_, messages);
  if (inspection.findings.empty()) return std::nullopt;
  // The profile's action replaces the configured default, but neither overrides an action set for
  // the rule itself.
  const config::BoundaryAction fallback = profile_action.value_or(default_action_);
  for (const FieldFinding& found : inspection.findings.findings) {
    const auto& own = rule_actions_[found.finding.rule];
    // The greatest action in enumerator order wins, so the order of the BoundaryAction values
    // matters. With two findings, one whose rule has its own action and one without, the result is
    // at least the greater of that action and the fallback.
    inspection.action = std::max(inspection.action, own.value_or(fallback));
  }
  return inspection;
}

std::vector<types::ChatMessage> Guard::redact(std::vector<types::ChatMessage> messages,
                                              const Inspection& inspection) const {
  // The messages are wrapped in an otherwise default request because redact_request works on whole
  // requests; only the messages are taken back out. The inspection should be the one made of these
  // same messages.
  types::ChatCompletionRequest request;
  request.messages = std::move(messages);
  return redact_request(scanner_, std::move(request), inspection.findings).messages;
}

}  // namespace tollgard::boundary
