#pragma once
// Replacing secrets by placeholders `[REDACTED:<rule-id>:<n>]`. Within one request `n`
// counts distinct secrets from 1 in order of first appearance; the same secret always gets
// the same placeholder, the one of its first appearance, so that a model can still refer to
// it.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "boundary/secret_scanner.hpp"

namespace tollgard::boundary {

// The placeholders handed out so far within one request.
class PlaceholderNumbering {
 public:
  // The placeholder of `secret`, numbered now if it is new.
  const std::string& placeholder(std::string_view secret, std::string_view rule_id);
  std::size_t size() const { return placeholders_.size(); }

 private:
  std::unordered_map<std::string, std::string> placeholders_;
};

// `text` with each finding (as scan() returns them: ordered, not overlapping) replaced by
// its placeholder; every byte outside the findings kept, in order.
std::string redact_text(std::string_view text, std::span<const Finding> findings,
                        const SecretScanner& scanner, PlaceholderNumbering& numbering);

}  // namespace tollgard::boundary
