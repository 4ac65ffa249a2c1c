#include "intent/unicode_lower.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace tollgard::intent {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// A case map is immutable once opened and may be used by many threads at once.
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> opened(ucasemap_open("", 0, &status));  // "" = root
    if (U_FAILURE(status) || !opened) {
      throw std::runtime_error(std::string("cannot open the ICU root case map: ") + u_errorName(status));
    }
    return opened;
  }();
  return map.get();
}

void append_ascii_lowered(std::string_view piece, std::string& out) {
  for (const char c : piece) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c);
}

void append_lowered_piece(std::string_view piece, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + piece.size());  // lower-casing seldom changes the length
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = ucasemap_utf8ToLower(root_case_map(), out.data() + start,
                                             static_cast<std::int32_t>(piece.size()), piece.data(),
                                             static_cast<std::int32_t>(piece.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(start + static_cast<std::size_t>(length));
    status = U_ZERO_ERROR;
    length = ucasemap_utf8ToLower(root_case_map(), out.data() + start, length, piece.data(),
                                  static_cast<std::int32_t>(piece.size()), &status);
  }
  if (U_FAILURE(status)) {
    // Not expected (ICU passes ill-formed input through); plain ASCII lower-casing still keeps
    // every ASCII letter comparable.
    out.resize(start);
    append_ascii_lowered(piece, out);
    return;
  }
  out.resize(start + static_cast<std::size_t>(length));
}

// ICU counts lengths in int32_t, so longer text is lowered in pieces cut where a code point
// begins. A cut can only change which of the two lower-case sigmas a capital sigma becomes.
constexpr std::size_t kMaxIcuPiece = std::size_t{1} << 29;

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t length = std::min(text.size(), kMaxIcuPiece);
    if (length < text.size()) {
      std::size_t cut = length;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u) --cut;
      if (cut > 0) length = cut;
    }
    append_lowered_piece(text.substr(0, length), out);
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace tollgard::intent
