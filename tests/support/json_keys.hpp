#pragma once
// Checks on JSON documents the gateway composes: well-formed, and the keys of every object in
// ascending byte order, at every level.
#include <simdjson.h>

#include <string>
#include <string_view>

namespace tollgard::test {

namespace detail {
inline std::string first_unsorted_key(simdjson::dom::element element, const std::string& path) {
  if (element.is_object()) {
    std::string previous;
    bool first = true;
    for (auto field : simdjson::dom::object(element)) {
      const std::string key(field.key);
      if (!first && !(previous < key)) return path + "." + key;
      first = false;
      previous = key;
      if (auto found = first_unsorted_key(field.value, path + "." + key); !found.empty()) {
        return found;
      }
    }
  } else if (element.is_array()) {
    std::size_t index = 0;
    for (auto item : simdjson::dom::array(element)) {
      const auto item_path = path + "[" + std::to_string(index++) + "]";
      if (auto found = first_unsorted_key(item, item_path); !found.empty()) return found;
    }
  }
  return {};
}
}  // namespace detail

// Empty when the document is valid JSON with every object's keys strictly ascending by bytes;
// otherwise where the first fault is.
inline std::string key_order_fault(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(json.data(), json.size()).get(root) != simdjson::SUCCESS) return "invalid JSON";
  return detail::first_unsorted_key(root, "$");
}

}  // namespace tollgard::test
