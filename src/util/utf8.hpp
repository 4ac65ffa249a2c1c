#pragma once
// UTF-8 well-formedness: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <string_view>

namespace tollgard::utf8 {

// Length in bytes of the well-formed sequence starting at `pos` (1 for ASCII), or 0 when
// the bytes there are not well-formed UTF-8.
std::size_t sequence_length(std::string_view text, std::size_t pos);

bool is_valid(std::string_view text);

}  // namespace tollgard::utf8
