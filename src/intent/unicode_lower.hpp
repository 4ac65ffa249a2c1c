#pragma once
// Unicode lower-casing of UTF-8 text for keyword matching.
#include <string>
#include <string_view>

namespace tollgard::intent {

// The full, language-neutral lower-case mapping (ICU root locale): U+0130 becomes "i" followed
// by U+0307, a capital sigma at the end of a word becomes the final sigma, and a mapping may
// change the length. Ill-formed UTF-8 passes through unchanged. Never fails.
std::string unicode_lower(std::string_view text);

}  // namespace tollgard::intent
