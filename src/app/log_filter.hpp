#pragma once
// Which records are shown. A filter expression is a bare level ("debug", "off") for every
// record, or a comma-separated list of target=level directives (a bare level in the list
// sets the level of records no directive matches). A directive matches every target that
// begins with its text; the longest matching text wins.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace tollgard::app {

class LogFilter {
 public:
  // The most verbose level shown; absent means nothing is shown ("off").
  using Threshold = std::optional<log::Level>;

  // Shows records at `threshold` and above for every target.
  explicit LogFilter(Threshold threshold);

  // Absent when the text is not a filter expression: an unknown level name, an empty
  // target or level, or no directive at all. Level names are case-insensitive; blanks
  // around directives are ignored. Without a bare level, unmatched targets are off.
  static std::optional<LogFilter> parse(std::string_view text);
  // The filter of the text, or "info" when the text does not parse.
  static LogFilter parse_or_info(std::string_view text);

  bool enabled(std::string_view target, log::Level level) const;

 private:
  struct Directive {
    std::string target;
    Threshold threshold;
  };

  LogFilter(Threshold fallback, std::vector<Directive> directives);

  Threshold fallback_;
  std::vector<Directive> directives_;  // longest target first, each target once
  // The most verbose level any rule shows: a cheap rejection of the many trace and debug
  // records that nothing asks for.
  Threshold most_verbose_;
};

// "trace", "debug", "info", "warn", "error" (case-insensitive) and "off" (absent level).
std::optional<LogFilter::Threshold> parse_threshold(std::string_view text);

}  // namespace tollgard::app
