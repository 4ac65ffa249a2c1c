#pragma once
// Comparison of secrets (client keys) without a timing side channel.
#include <string_view>

namespace tollgard {

// Byte equality that takes the same time for every content of equal-length texts, so that a
// client cannot find a key byte by byte from response times. Unequal lengths return at once:
// the length of a key is not treated as secret.
bool keys_equal(std::string_view a, std::string_view b);

}  // namespace tollgard
