#pragma once
// The built-in rules of the secret scanner: one table, one row per kind of credential
// (secret_rules.cpp). A row's id is stable: it names the rule in placeholders, log lines,
// statistics and configuration.
#include <span>
#include <string_view>

namespace tollgard::boundary {

// How a rule's match becomes a finding.
enum class RuleKind {
  // The documented format of one credential (a key prefix, an alphabet, a length): the
  // pattern alone decides, and the whole match is the secret.
  token,
  // A fixed format recognised only after a key, as an AWS secret access key after
  // `aws_secret_access_key =` or after its key id: the pattern alone decides, and the secret
  // is the value after the key and its separator.
  keyed_token,
  // A generic assignment (`password = ...`, `SECRET_KEY: ...`, `"api_key": "..."`): the
  // pattern names the key only, the scanner adds the separator and the value. The value is
  // kept only when its length and entropy say it is real and it is no placeholder.
  assignment,
  // A URL or connection string with an embedded password (`scheme://user:password@host`):
  // the secret is the password, kept when it is no placeholder.
  url_password,
};

// The value of an assignment: chosen by a person (a password: 8 characters or more), or
// generated (a key, token or secret: 16 or more, drawn from hex or from both cases of
// letters; a typed example such as `sdf23409df` or `lsdkfol23w54jlksdef` is neither).
enum class AssignedValue { chosen, generated };

// Format rules decide by their pattern alone; the others also check the value they find.
constexpr bool is_format_rule(RuleKind kind) {
  return kind == RuleKind::token || kind == RuleKind::keyed_token;
}

struct SecretRule {
  std::string_view id;  // kebab-case, unique
  RuleKind kind;
  // Hyperscan syntax. For an assignment rule the key only (e.g. `(?i)passw(?:or)?d`).
  std::string_view pattern;
  std::string_view description;
  // A synthetic text the rule finds (generated, never a real credential), and the part of
  // it that is the secret; an empty `sample_secret` means the whole sample.
  std::string_view sample;
  std::string_view sample_secret;
  // Assignment rules: what kind of value the key holds (secret_value.hpp).
  AssignedValue value = AssignedValue::chosen;
};

// The table, in the order its rows take precedence when two findings start together.
std::span<const SecretRule> builtin_rules();

}  // namespace tollgard::boundary
