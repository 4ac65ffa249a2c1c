/*
 * Turns a filter expression into a list of prefix rules and decides per record whether it is
 * shown. parse() splits the text at commas, collects directives and a fallback level, and sorts
 * the directives so that enabled() can stop at its first match. Before looking at targets,
 * enabled() compares the level with the most verbose threshold of all the rules. An absent
 * threshold stands for "off" throughout.
 */
#include "app/log_filter.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tollgard::app {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// `lower` must already be in lower case, since only `a` is folded, and only its ASCII letters.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() && std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
         });
}

bool shows(const LogFilter::Threshold& threshold, log::Level level) {
  return threshold && level >= *threshold;
}

// Lower is more verbose; "off" is above every level.
int rank(const LogFilter::Threshold& threshold) {
  // Ranking off one above error lets an absent threshold be compared like a level: any real level
  // counts as more verbose.
  return threshold ? static_cast<int>(*threshold) : static_cast<int>(log::Level::error) + 1;
}

}  // namespace

// The outer optional tells whether the text was understood, the inner one whether anything is
// shown.
std::optional<LogFilter::Threshold> parse_threshold(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, log::Level>, 5> kLevels{{
      {"trace", log::Level::trace},
      {"debug", log::Level::debug},
      {"info", log::Level::info},
      {"warn", log::Level::warn},
      {"error", log::Level::error},
  }};
  for (const auto& [name, level] : kLevels) {
    if (equals_ignoring_case(text, name)) {
      return std::optional<LogFilter::Threshold>(std::in_place, level);
    }
  }
  if (equals_ignoring_case(text, "off")) {
    // Builds a present outer value holding an absent threshold; a plain nullopt would read as an
    // unknown name.
    return std::optional<LogFilter::Threshold>(std::in_place, std::nullopt);
  }
  return std::nullopt;
}

LogFilter::LogFilter(Threshold threshold) : LogFilter(threshold, {}) {}

LogFilter::LogFilter(Threshold fallback, std::vector<Directive> directives)
    : fallback_(fallback), directives_(std::move(directives)), most_verbose_(fallback) {
  // With fallback warn and the directives a=debug and b=error, this ends at debug, so trace
  // records are rejected without a target comparison.
  for (const auto& d : directives_) {
    if (rank(d.threshold) < rank(most_verbose_)) most_verbose_ = d.threshold;
  }
}

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  Threshold fallback;  // off unless a bare level says otherwise
  std::vector<Directive> directives;
  bool any = false;

  while (true) {
    const auto comma = text.find(',');
    // Without a further comma the position is npos, and substr takes the whole rest.
    const std::string_view item = trim(text.substr(0, comma));
    // Empty items are skipped, so "info,,a=debug," parses, while "," alone leaves `any` false and
    // fails.
    if (!item.empty()) {
      any = true;
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        const auto threshold = parse_threshold(item);
        if (!threshold) return std::nullopt;
        fallback = *threshold;
      } else {
        const std::string_view target = trim(item.substr(0, eq));
        const auto threshold = parse_threshold(trim(item.substr(eq + 1)));
        if (target.empty() || !threshold) return std::nullopt;
        // A later directive for the same target replaces the earlier one.
        auto same = std::find_if(directives.begin(), directives.end(),
                                 [&](const Directive& d) { return d.target == target; });
        if (same != directives.end()) {
          same->threshold = *threshold;
        } else {
          directives.push_back({std::string(target), *threshold});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;

  // enabled() takes the first match, so longer targets must come first: given
  // "app=warn,app::db=trace", app::db is tried before app.
  std::stable_sort(directives.begin(), directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return LogFilter(fallback, std::move(directives));
}

LogFilter LogFilter::parse_or_info(std::string_view text) {
  if (auto filter = parse(text)) return std::move(*filter);
  return LogFilter(log::Level::info);
}

bool LogFilter::enabled(std::string_view target, log::Level level) const {
  if (!shows(most_verbose_, level)) return false;
  for (const auto& d : directives_) {
    // substr clamps to the record's target, so a target shorter than the directive's just compares
    // unequal.
    if (target.substr(0, d.target.size()) == d.target) return shows(d.threshold, level);
  }
  return shows(fallback_, level);
}

}  // namespace tollgard::app
