#pragma once
// The secret scanner: every rule (the built-in table, then the configured custom rules) and
// every allow pattern compiled once into one Hyperscan database, and one pass over a text
// that reports where the secrets are.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "boundary/secret_rules.hpp"
#include "util/result.hpp"

struct hs_database;

namespace tollgard::boundary {

struct CustomRule {
  std::string id;
  std::string pattern;  // Hyperscan syntax; the whole match is the secret
};

struct ScannerSettings {
  std::vector<std::string> allow;           // literal values that are never findings
  std::vector<std::string> allow_patterns;  // a finding inside one match of one is dropped
  std::vector<CustomRule> custom_rules;
};

// Why a scanner could not be built, naming the entry at fault so that the configuration
// loader can point at its line.
struct ScannerError {
  enum class Entry {
    custom_rule,    // settings.custom_rules[index]
    allow_pattern,  // settings.allow_patterns[index]
    builtin_rule,   // builtin_rules()[index]: a fault of this build
    platform,       // the processor lacks what Hyperscan needs (SSSE3); index is 0
  };
  Entry entry = Entry::custom_rule;
  std::size_t index = 0;
  // Hyperscan's; ours for a custom rule id that is taken or not letters, digits, `-_.`.
  std::string message;

  // "custom_rules[2]: <message>".
  std::string display() const;
};

// A secret in a scanned text: the rule that found it and its byte offsets.
struct Finding {
  std::uint32_t rule = 0;  // index into the scanner's rules
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Finding&) const = default;
};

// Built once (start-up, reload) and then shared read-only: scan() may run on any number of
// threads at once.
class SecretScanner {
 public:
  static Result<SecretScanner, ScannerError> compile(const ScannerSettings& settings);

  SecretScanner(SecretScanner&&) noexcept;
  SecretScanner& operator=(SecretScanner&&) noexcept;
  ~SecretScanner();

  // The findings in `text`, ordered by start, never overlapping. Overlapping matches are
  // merged into one finding over their union, named after the match that starts first
  // (the longest of those, then the earlier rule): every byte some rule found stays inside
  // a finding. A match of an assignment or URL rule whose value fails its check is dropped,
  // unless its match (key, separator, value) overlaps a finding: a value that holds a
  // secret, or whose key is part of one, is redacted too. So redacting the findings leaves
  // nothing that a second scan would find.
  std::vector<Finding> scan(std::string_view text) const;

  // Rules are numbered: the built-in table's rows first, then the custom rules in order.
  std::size_t rule_count() const { return rules_.size(); }
  std::string_view rule_id(std::uint32_t rule) const { return rules_[rule].id; }

  // Whether the database came ready from the build rather than compiled at start-up.
  bool precompiled() const { return precompiled_; }

 private:
  struct Rule {
    std::string id;
    RuleKind kind;
    AssignedValue value;
  };
  SecretScanner() = default;

  // Shared so that each thread's scratch space can tell, by the control block, which
  // databases it was sized for; never shared beyond this scanner.
  std::shared_ptr<hs_database> database_;
  std::vector<Rule> rules_;
  std::size_t allow_pattern_count_ = 0;  // expressions after the rules
  std::vector<bool> joins_overlaps_;     // per expression: a token rule's
  std::vector<std::string> allow_;       // sorted
  bool precompiled_ = false;
};

}  // namespace tollgard::boundary
