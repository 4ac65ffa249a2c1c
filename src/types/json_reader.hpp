#pragma once
// The strict JSON layer under the request decoder (internal to src/types; others include
// decode_chat_request.hpp). simdjson's on-demand API validates nothing it skips, so every
// value is either read into a record field or walked through copy(): strings unescaped or
// found already in the writer's escaped form (which admits only valid escapes), numbers and
// literals checked against the JSON grammar, nesting bounded by kMaxJsonDepth.
// Failures are values that carry their position in the input and, innermost first, the path
// from the request object down to the failing value.
#include <simdjson.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/decode_chat_request.hpp"
#include "types/decode_error.hpp"
#include "types/json_string.hpp"
#include "types/json_writer.hpp"
#include "util/result.hpp"

namespace tollgard::types::detail {

namespace od = simdjson::ondemand;

struct PathSegment {
  std::string key;  // an object key, unless is_index
  std::size_t index = 0;
  bool is_index = false;
};

struct Failure {
  DecodeErrorKind kind = DecodeErrorKind::data;
  std::string message;
  const char* where = nullptr;    // into the input; nullptr stands for its end
  std::vector<PathSegment> path;  // innermost first
};

template <class T>
using Read = Result<T, Failure>;

Failure at_key(Failure failure, std::string_view key);
Failure at_index(Failure failure, std::size_t index);
Failure data_failure(std::string message, const char* where);

// Whether `text` is exactly one number of the JSON grammar.
bool is_json_number(std::string_view text);
// Whether a JSON number text is an integer (no fraction, no exponent).
bool is_integer_text(std::string_view text);

class JsonReader {
 public:
  // `input` is the body as parsed (inside its padded buffer); `document` iterates it.
  JsonReader(const char* input, std::size_t size, od::document& document)
      : input_(input), size_(size), document_(&document) {}

  const char* input() const { return input_; }
  std::size_t size() const { return size_; }

  static const char* start_of(od::value& value) { return value.raw_json_token().data(); }
  // First byte of the root value (after leading white space).
  const char* root_start() const;

  Failure syntax(simdjson::error_code code, const char* where) const;
  Failure syntax(std::string message, const char* where) const;
  // A fault met while stepping through a container: points where the iterator stopped.
  Failure structural(simdjson::error_code code) const;
  // The fault behind an error of the whole document (stage 1, or a container that never
  // closes), located by scanning the input; only called on the failure path.
  Failure document_fault(simdjson::error_code code) const;

  Read<od::json_type> type_of(od::value& value) const;
  // The checked readers below expect the value to have the matching type.
  Read<std::string_view> string_of(od::value& value) const;  // unescaped
  // Kept in its escaped form when that is already the writer's form, unescaped otherwise.
  Read<JsonString> json_string_of(od::value& value) const;
  Read<std::string_view> number_of(od::value& value) const;  // the number's text
  Read<bool> boolean_of(od::value& value) const;
  Read<Ok> null_of(od::value& value) const;

  // "invalid type: <what the value is>, expected <expected>" at the value, or the syntax
  // failure met while looking at it.
  Failure invalid_type(od::value& value, od::json_type type, std::string_view expected) const;
  // The same for a root value that is not an object.
  Failure invalid_root_type(od::json_type type, std::string_view expected) const;

  // Walks one value completely; writes it as compact JSON when `out` is given. `depth` is
  // the nesting level of the value itself.
  Read<Ok> copy(od::value& value, std::size_t depth, JsonWriter* out);
  // Walks the whole document (root and trailing bytes) without keeping anything.
  Read<Ok> validate_document();
  // Fails when anything but white space follows the root value.
  Read<Ok> expect_end() const;

  // on_field(key, key_position, value) -> Read<Ok>; the key is unescaped and stays valid
  // while the document lives. Failures come back as on_field gave them (no path added).
  template <class OnField>
  Read<Ok> for_each_field(od::object& object, OnField&& on_field);
  // on_value(index, key_position, value) -> Read<Ok>, for a second pass over an object whose
  // keys were kept from the first: keys are not unescaped again.
  template <class OnValue>
  Read<Ok> for_each_value(od::object& object, OnValue&& on_value);
  // on_element(index, value) -> Read<Ok>; failures get the index added to their path.
  // Gives the number of elements.
  template <class OnElement>
  Read<std::size_t> for_each_element(od::array& array, OnElement&& on_element);

  // Keys of the object being read in two passes (a tagged content part); reused storage.
  std::vector<std::string_view>& scratch_keys() { return scratch_keys_; }

  DecodeError to_decode_error(const Failure& failure) const;

 private:
  Read<std::string> describe(od::value& value, od::json_type type) const;
  // Consumes a string value without unescaping it.
  Read<Ok> skip_string(od::value& value) const;
  Read<Ok> validate_root_scalar(od::json_type type);
  std::string_view root_scalar_text() const;

  const char* input_;
  std::size_t size_;
  od::document* document_;
  std::vector<std::string_view> scratch_keys_;
};

template <class OnField>
Read<Ok> JsonReader::for_each_field(od::object& object, OnField&& on_field) {
  for (auto item : object) {
    od::field field;
    if (auto error = std::move(item).get(field)) return unexpected(structural(error));
    const char* key_at = field.key().raw() - 1;  // raw() points after the opening quote
    std::string_view key;
    if (auto error = field.unescaped_key().get(key)) return unexpected(syntax(error, key_at));
    if (auto done = on_field(key, key_at, field.value()); !done) return done;
  }
  return Ok{};
}

template <class OnValue>
Read<Ok> JsonReader::for_each_value(od::object& object, OnValue&& on_value) {
  std::size_t index = 0;
  for (auto item : object) {
    od::field field;
    if (auto error = std::move(item).get(field)) return unexpected(structural(error));
    if (auto done = on_value(index++, field.key().raw() - 1, field.value()); !done) return done;
  }
  return Ok{};
}

template <class OnElement>
Read<std::size_t> JsonReader::for_each_element(od::array& array, OnElement&& on_element) {
  std::size_t index = 0;
  for (auto item : array) {
    od::value element;
    if (auto error = std::move(item).get(element)) return unexpected(structural(error));
    if (auto done = on_element(index, element); !done) {
      return unexpected(at_index(std::move(done).error(), index));
    }
    ++index;
  }
  return index;
}

}  // namespace tollgard::types::detail
