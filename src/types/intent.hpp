#pragma once
// What kind of request a chat conversation is, as the routing decision sees it. The display
// names are the names the configuration's intent lists hold and the routing logs write.
#include <array>
#include <string>
#include <string_view>

namespace tollgard::types {

// The order is fixed; it is not the order in which the classifier tests its keyword groups.
enum class Intent { shell, simple_code, debug, architecture, exploration, review, meta, vision, unknown };

inline constexpr std::array<Intent, 9> kIntents = {
    Intent::shell,       Intent::simple_code, Intent::debug,  Intent::architecture, Intent::exploration,
    Intent::review,      Intent::meta,        Intent::vision, Intent::unknown,
};

// The display name: "SHELL", "SIMPLE_CODE", ..., "UNKNOWN". Total over the enumeration.
constexpr std::string_view to_string(Intent intent) {
  switch (intent) {
    case Intent::shell: return "SHELL";
    case Intent::simple_code: return "SIMPLE_CODE";
    case Intent::debug: return "DEBUG";
    case Intent::architecture: return "ARCHITECTURE";
    case Intent::exploration: return "EXPLORATION";
    case Intent::review: return "REVIEW";
    case Intent::meta: return "META";
    case Intent::vision: return "VISION";
    case Intent::unknown: return "UNKNOWN";
  }
  return "UNKNOWN";
}

// The classifier's verdict; the confidence is one of a few fixed values, compared by callers
// with `>=` against the configured threshold.
struct IntentClassification {
  Intent intent = Intent::unknown;
  float confidence = 0.0f;
  std::string reasoning;

  bool operator==(const IntentClassification&) const = default;
};

}  // namespace tollgard::types
