#pragma once
// The fixed keyword groups of the fast classifier, in the order they are tested.
#include <span>
#include <string_view>

#include "types/intent.hpp"

namespace tollgard::intent {

struct KeywordGroup {
  types::Intent intent;
  float confidence;
  std::string_view reasoning;
  std::span<const std::string_view> keywords;
};

// Spaces inside a keyword are part of it: "ls " needs the space, and no word boundary is
// required on either side ("ls " matches inside "tools are").
inline constexpr std::string_view kShellKeywords[] = {
    "list the",   "show files", "ls ",  "dir ",     "find ",  "grep ",   "count files", "how many",
    "search for", "look for",   "run ", "execute ", "build",  "compile", "test",
};
inline constexpr std::string_view kMetaKeywords[] = {
    "who are you", "what are you", "about you", "your name", "your capabilities", "limitations",
};
inline constexpr std::string_view kSimpleCodeKeywords[] = {
    "fix ",      "error in", "syntax",    "regex",   "how do i ", "what is the ",
    "what does", "help me ", "one-liner", "shorten", "simplify",
};
inline constexpr std::string_view kDebugKeywords[] = {
    "error",     "exception",   "stack trace", "crash", "bug",
    "failed to", "not working", "why is it",   "debug",
};
inline constexpr std::string_view kVisionKeywords[] = {
    "screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached", "see the",
};
inline constexpr std::string_view kReviewKeywords[] = {
    "review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate",
};
inline constexpr std::string_view kArchitectureKeywords[] = {
    "design",  "refactor",    "architecture", "improve", "restructure",
    "pattern", "new feature", "implement",    "plan ",
};
// "how does this work" can never decide: "how does" comes first. It stays in the list.
inline constexpr std::string_view kExplorationKeywords[] = {
    "how does",   "how does this work", "where is", "find where",
    "understand", "explain",            "document", "show me the",
};

// The first group with a keyword in the text decides, so an earlier group wins over a later
// one ("error in" over "error", any shell keyword over everything else). Which keyword of a
// group matched does not change the outcome.
inline constexpr KeywordGroup kKeywordGroups[] = {
    {types::Intent::shell, 0.8f, "Matched shell-related keywords", kShellKeywords},
    {types::Intent::meta, 0.9f, "Matched meta-question keywords", kMetaKeywords},
    {types::Intent::simple_code, 0.7f, "Matched simple code keywords", kSimpleCodeKeywords},
    {types::Intent::debug, 0.75f, "Matched debug/error keywords", kDebugKeywords},
    {types::Intent::vision, 0.8f, "Matched vision-related keywords", kVisionKeywords},
    {types::Intent::review, 0.7f, "Matched review/analysis keywords", kReviewKeywords},
    {types::Intent::architecture, 0.7f, "Matched architecture/design keywords", kArchitectureKeywords},
    {types::Intent::exploration, 0.7f, "Matched exploration/understanding keywords", kExplorationKeywords},
};

}  // namespace tollgard::intent
