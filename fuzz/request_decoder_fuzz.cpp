// Arbitrary bytes through the request decoder. Properties checked:
// - an accepted body encodes to JSON that decodes to the same request and encodes to the
//   same bytes again;
// - decoding in place (spare capacity as padding) gives exactly what decoding a copy gives;
// - the syntax/data split agrees with simdjson's DOM parser, which validates the whole
//   document: a body it accepts is never a syntax failure except for the depth limit, and a
//   body it refuses is only accepted when its numbers lie outside the double range (kept
//   values are relayed as written).
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "types/decode_chat_request.hpp"
#include "types/encode_chat_request.hpp"

namespace {

using namespace tollgard::types;

void check(bool condition) {
  if (!condition) std::abort();
}

bool same(const DecodeResult& a, const DecodeResult& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() ? *a == *b : a.error() == b.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const DecodeResult decoded = decode_chat_request(body);

  std::string padded;
  padded.reserve(size + kJsonPadding);
  padded.assign(body);
  check(same(decode_chat_request_in_place(padded), decoded));

  static simdjson::dom::parser dom;
  const simdjson::padded_string copy(body);
  const simdjson::error_code dom_error = dom.parse(copy).error();

  if (!decoded.ok()) {
    const DecodeError& error = decoded.error();
    check(error.line >= 1 && error.column >= 1);
    if (dom_error == simdjson::SUCCESS && error.kind == DecodeErrorKind::syntax) {
      check(error.message == "recursion limit exceeded");
    }
    if (error.kind == DecodeErrorKind::data) {
      check(dom_error == simdjson::SUCCESS || dom_error == simdjson::NUMBER_ERROR);
    }
    return 0;
  }
  check(dom_error == simdjson::SUCCESS || dom_error == simdjson::NUMBER_ERROR);

  const std::string encoded = encode_chat_request(*decoded);
  const DecodeResult again = decode_chat_request(encoded);
  check(again.ok() && *again == *decoded);
  check(encode_chat_request(*again) == encoded);
  return 0;
}
