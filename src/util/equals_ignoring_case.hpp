#pragma once
// ASCII case-insensitive equality, as HTTP compares field names and host names.
#include <algorithm>
#include <string_view>

namespace tollgard {

inline bool equals_ignoring_case(std::string_view a, std::string_view b) {
  constexpr auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace tollgard
