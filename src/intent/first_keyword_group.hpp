#pragma once
// The keyword search of the fast classifier.
#include <cstddef>
#include <optional>
#include <string_view>

namespace tollgard::intent {

// The index into kKeywordGroups of the first group that has a keyword anywhere in the Unicode
// lower-cased `text` (byte-exact substrings, no word boundaries); nullopt when none has. Equal
// to testing every keyword in table order, in one pass whose cost per byte does not depend on
// the number of keywords. Pure; safe on any number of threads.
std::optional<std::size_t> first_keyword_group(std::string_view text);

}  // namespace tollgard::intent
