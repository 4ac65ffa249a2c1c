/*
 * Looks up, checks and replaces headers by linear search, comparing names byte for byte, so
 * callers must pass them lower-cased.
 */
#include "net/http_message.hpp"

#include <algorithm>

namespace tollgard::net {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view lower_name) {
  for (const auto& h : headers) {
    // The view points into `headers` and dangles once that value is changed or destroyed.
    if (h.name == lower_name) return std::string_view(h.value);
  }
  return std::nullopt;
}

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

std::optional<std::string_view> find_visible_header(const Headers& headers,
                                                    std::string_view lower_name) {
  auto value = find_header(headers, lower_name);
  // An unusable first value hides any later usable one of the same name.
  if (value && !is_visible_ascii(*value)) return std::nullopt;
  return value;
}

void Response::set_header(std::string lower_name, std::string value) {
  for (auto& h : headers) {
    // Only the first match is replaced; later duplicates stay.
    if (h.name == lower_name) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(lower_name), std::move(value)});
}

}  // namespace tollgard::net
