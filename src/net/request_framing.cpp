#include "net/request_framing.hpp"

#include "util/ascii_case.hpp"

namespace tollgard::net {

namespace {

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

TransferFraming transfer_framing(unsigned version, std::span<const std::string_view> fields) {
  // An HTTP/1.0 peer cannot have meant chunked framing; whatever an intermediary made of the
  // body, it cannot be delimited for certain.
  if (version < 11) return TransferFraming::bad_request;
  bool any = false;
  bool chunked_last = false;
  bool other_coding = false;
  for (const std::string_view field : fields) {
    for (std::size_t start = 0;;) {
      const auto comma = field.find(',', start);
      const std::string_view element = trim_blanks(field.substr(start, comma - start));
      // Empty list elements are allowed and mean nothing.
      if (!element.empty()) {
        // "chunked" anywhere but last leaves the length of the body unknown.
        if (chunked_last) return TransferFraming::bad_request;
        any = true;
        chunked_last = equals_ignoring_case(element, "chunked");
        other_coding = other_coding || !chunked_last;
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (!any || !chunked_last) return TransferFraming::bad_request;
  return other_coding ? TransferFraming::not_implemented : TransferFraming::chunked;
}

}  // namespace tollgard::net
