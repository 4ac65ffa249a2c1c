/*
 * Copies a text piece by piece, swapping findings for placeholders from a numbering object that
 * the caller shares between texts of one request.
 */
#include "boundary/redaction.hpp"

#include <cassert>

namespace tollgard::boundary {

const std::string& PlaceholderNumbering::placeholder(std::string_view secret,
                                                     std::string_view rule_id) {
  auto [at, added] = placeholders_.try_emplace(std::string(secret));
  if (added) {
    at->second = "[REDACTED:";
    at->second += rule_id;
    at->second += ':';
    // The new entry already counts in size(), so the first secret gets 1 and the next distinct one
    // 2.
    at->second += std::to_string(placeholders_.size());
    at->second += ']';
  }
  return at->second;
}

std::string redact_text(std::string_view text, std::span<const Finding> findings,
                        const SecretScanner& scanner, PlaceholderNumbering& numbering) {
  std::string out;
  out.reserve(text.size());
  std::size_t kept_until = 0;
  for (const Finding& f : findings) {
    assert(f.start >= kept_until && f.start < f.end && f.end <= text.size());
    // Empty when findings touch: after 0-4, a finding 4-9 has start equal to kept_until.
    out.append(text.substr(kept_until, f.start - kept_until));
    out += numbering.placeholder(text.substr(f.start, f.end - f.start), scanner.rule_id(f.rule));
    kept_until = f.end;
  }
  out.append(text.substr(kept_until));
  return out;
}

}  // namespace tollgard::boundary
