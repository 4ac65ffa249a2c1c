#pragma once
// The command line: two options and the configuration check besides --help and --version.
#include <optional>
#include <string>

#include "util/result.hpp"

namespace tollgard::app {

// The one version number lives in CMakeLists.txt (project VERSION).
inline constexpr const char* kVersion = TOLLGARD_VERSION;
inline constexpr const char* kDescription =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs";

struct Args {
  std::string config = "tollgard.yaml";
  std::optional<std::string> log_level;
  // Load and check the configuration as a start would, report, and end without serving.
  bool check_config = false;
};

// The command line asked for something other than a run: --help or --version (text for
// standard output, status 0) or a usage error (text for standard error, status 2).
struct EarlyExit {
  int status = 0;
  std::string out;
  std::string err;
};

inline constexpr int kUsageErrorStatus = 2;

Result<Args, EarlyExit> parse_args(int argc, const char* const* argv);

}  // namespace tollgard::app
