// Arbitrary bytes through the secret scanner and redaction. Properties checked, aborting on
// the first violation:
// - the findings are ordered, do not overlap, and lie inside the text;
// - the redacted text is the text with each finding replaced by its placeholder: every byte
//   outside the findings kept, in order; the same secret always the same placeholder, distinct
//   secrets numbered from 1 in order of first appearance, named after their first finding;
// - a second scan of the redacted text finds nothing: no match of any rule is left, and no
//   placeholder is a match.
// The scanner carries settings of each kind (an allowed literal, an allow pattern, a custom
// rule), so that their paths are fuzzed too.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "boundary/redaction.hpp"
#include "boundary/secret_scanner.hpp"

namespace {

using namespace tollgard::boundary;

void check(bool condition) {
  if (!condition) std::abort();
}

const SecretScanner& scanner() {
  static const SecretScanner instance = [] {
    auto compiled = SecretScanner::compile(
        ScannerSettings{{"AKIAIOSFODNN7EXAMPLE"},
                        {R"(sk_live_0000[A-Za-z0-9]{20})"},
                        {CustomRule{"acme-deploy-key", R"(acme_[0-9a-f]{32})"}}});
    if (!compiled) std::abort();
    return std::move(compiled).value();
  }();
  return instance;
}

}  // namespace

// The database is compiled before the first input, outside the time limit of one input.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  scanner();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto findings = scanner().scan(text);
  std::size_t previous_end = 0;
  for (const Finding& f : findings) {
    check(f.start >= previous_end && f.start < f.end && f.end <= text.size());
    check(f.rule < scanner().rule_count());
    previous_end = f.end;
  }

  PlaceholderNumbering numbering;
  const std::string redacted = redact_text(text, findings, scanner(), numbering);

  // The oracle: the expected output built piece by piece.
  std::map<std::string_view, std::string> placeholders;
  std::string expected;
  std::size_t kept_until = 0;
  for (const Finding& f : findings) {
    expected.append(text.substr(kept_until, f.start - kept_until));
    const std::string_view secret = text.substr(f.start, f.end - f.start);
    auto at = placeholders.find(secret);
    if (at == placeholders.end()) {
      const std::string placeholder = "[REDACTED:" + std::string(scanner().rule_id(f.rule)) + ":" +
                                      std::to_string(placeholders.size() + 1) + "]";
      at = placeholders.emplace(secret, placeholder).first;
    }
    expected += at->second;
    kept_until = f.end;
  }
  expected.append(text.substr(kept_until));
  check(redacted == expected);
  check(numbering.size() == placeholders.size());

  check(scanner().scan(redacted).empty());
  return 0;
}
