#include "types/json_string.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "types/json_writer.hpp"

namespace tollgard::types {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One escape sequence starting at the backslash `p`: the byte it stands for and its length.
// Only escapes of single bytes below 0x80 are told apart; any other (`\u00e9`, a surrogate,
// a malformed one) gives nothing, as none of them is ever the writer's form.
struct Escape {
  unsigned char byte;
  std::size_t length;
};

std::optional<Escape> read_escape(const char* p, const char* end) {
  if (end - p < 2) return std::nullopt;
  switch (p[1]) {
    case '"':
      return Escape{'"', 2};
    case '\\':
      return Escape{'\\', 2};
    case '/':
      return Escape{'/', 2};
    case 'b':
      return Escape{'\b', 2};
    case 'f':
      return Escape{'\f', 2};
    case 'n':
      return Escape{'\n', 2};
    case 'r':
      return Escape{'\r', 2};
    case 't':
      return Escape{'\t', 2};
    case 'u': {
      if (end - p < 6 || p[2] != '0' || p[3] != '0') return std::nullopt;
      const int high = hex_value(p[4]);
      const int low = hex_value(p[5]);
      if (high < 0 || high > 7 || low < 0) return std::nullopt;
      return Escape{static_cast<unsigned char>(high << 4 | low), 6};
    }
    default:
      return std::nullopt;
  }
}

// Which bytes x make `\x` one of the writer's two-byte escapes.
struct WriterEscapes {
  bool is_short[256] = {};
  constexpr WriterEscapes() {
    for (int c = 0; c < 256; ++c) {
      const auto byte = static_cast<unsigned char>(c);
      if (!JsonWriter::needs_escape(byte)) continue;
      const std::string_view escape = JsonWriter::escape_of(byte);
      if (escape.size() == 2) is_short[static_cast<unsigned char>(escape[1])] = true;
    }
  }
};
constexpr WriterEscapes kWriterEscapes{};

// For each x, the byte `\x` stands for when that is a two-byte escape, else 0.
struct ShortEscapeBytes {
  char of[256] = {};
  constexpr ShortEscapeBytes() {
    of[static_cast<unsigned char>('"')] = '"';
    of[static_cast<unsigned char>('\\')] = '\\';
    of[static_cast<unsigned char>('/')] = '/';
    of[static_cast<unsigned char>('b')] = '\b';
    of[static_cast<unsigned char>('f')] = '\f';
    of[static_cast<unsigned char>('n')] = '\n';
    of[static_cast<unsigned char>('r')] = '\r';
    of[static_cast<unsigned char>('t')] = '\t';
  }
};
constexpr ShortEscapeBytes kShortEscapeBytes{};

// Whether the bytes at the backslash `p` are the writer's `\u00xx` escape of the byte they
// spell.
bool is_writers_long_escape(const char* p, const char* end) {
  const auto escape = read_escape(p, end);
  if (!escape || escape->length != 6 || !JsonWriter::needs_escape(escape->byte)) return false;
  const std::string_view writers = JsonWriter::escape_of(escape->byte);
  return writers.size() == 6 && std::memcmp(writers.data(), p, 6) == 0;
}

constexpr std::size_t kBlock = 64;

// Bit i set where block[i] is a backslash, a quote or a control character: the bytes
// JsonWriter::needs_escape() names, looked for in 64 readable bytes.
std::uint64_t special_bytes(const char* block) {
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  std::uint64_t mask = 0;
  for (std::size_t k = 0; k < kBlock / 16; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, last_control), x);
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, backslash), _mm_cmpeq_epi8(x, quote)), control);
    mask |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(hit))} << (16 * k);
  }
  return mask;
#else
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    if (JsonWriter::needs_escape(static_cast<unsigned char>(block[i])))
      mask |= std::uint64_t{1} << i;
  }
  return mask;
#endif
}

}  // namespace

std::optional<std::size_t> JsonString::text_size_of_escaped(std::string_view escaped) {
  // The writer's form: every byte that needs an escape is a backslash starting exactly the
  // escape the writer chooses for the byte it stands for; nothing else is escaped. This runs
  // over every relayed string, whose escapes are dense (every line break of a source file),
  // so the bytes to look at are found a block at a time, and the common escapes are told
  // by their second byte.
  const char* const begin = escaped.data();
  const std::size_t size = escaped.size();
  std::size_t removed = 0;
  std::size_t next = 0;  // the first offset not inside an escape already read
  // Bits of a block's mask at offsets below `next`; an escape may reach into the next block.
  auto from_next = [&next](std::size_t block) {
    const std::size_t skip = next > block ? next - block : 0;
    return skip >= kBlock ? 0 : ~std::uint64_t{0} << skip;
  };
  char tail[kBlock];
  for (std::size_t block = 0; block < size; block += kBlock) {
    const char* bytes = begin + block;
    if (size - block < kBlock) {
      std::memset(tail, 'a', kBlock);
      std::memcpy(tail, bytes, size - block);
      bytes = tail;
    }
    std::uint64_t mask = special_bytes(bytes) & from_next(block);
    while (mask != 0) {
      const int bit = std::countr_zero(mask);
      const std::size_t at = block + static_cast<std::size_t>(bit);
      if (begin[at] == '\\' && at + 1 < size &&
          kWriterEscapes.is_short[static_cast<unsigned char>(begin[at + 1])]) {
        // The common case, kept off the path from one mask to the next: a two-byte escape,
        // whose second byte (a quote or backslash perhaps) is not looked at again.
        ++removed;
        next = at + 2;
        mask &= ~(std::uint64_t{3} << bit);
        continue;
      }
      // A raw quote or control character, a backslash ending the bytes, or another escape.
      if (begin[at] != '\\' || !is_writers_long_escape(begin + at, begin + size)) {
        return std::nullopt;
      }
      removed += 5;
      next = at + 6;
      mask &= from_next(block);
    }
  }
  return size - removed;
}

std::optional<JsonString> JsonString::from_escaped(std::string_view escaped) {
  const auto size = text_size_of_escaped(escaped);
  if (!size) return std::nullopt;
  return JsonString(std::string(escaped), *size);
}

namespace {

// Room a decode needs beyond the text: the last whole 16-byte copy may reach past its end.
constexpr std::size_t kDecodeRoom = 16;

// Writes the text that `escaped` (the writer's form) stands for at `to`, which has room for
// the text and kDecodeRoom bytes more; returns the end of what it wrote.
char* decode_escaped(std::string_view escaped, char* to) {
  const char* p = escaped.data();
  const char* const end = p + escaped.size();
#if defined(__SSE2__)
  // Escapes are dense in relayed text (every line break of a source file), so bytes are
  // copied 16 at a time up to the next backslash rather than a call per escape.
  const __m128i backslashes = _mm_set1_epi8('\\');
  while (static_cast<std::size_t>(end - p) >= kDecodeRoom) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), x);
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, backslashes)));
    if (mask == 0) {
      p += kDecodeRoom;
      to += kDecodeRoom;
      continue;
    }
    const auto skip = static_cast<std::size_t>(std::countr_zero(mask));
    p += skip;
    to += skip;
    // The bytes of two-byte escapes from a table; \u00xx the long way.
    if (const char byte = kShortEscapeBytes.of[static_cast<unsigned char>(p[1])]; byte != 0) {
      *to++ = byte;
      p += 2;
      continue;
    }
    const auto escape = read_escape(p, end);
    *to++ = static_cast<char>(escape->byte);
    p += escape->length;
  }
#endif
  while (p != end) {
    const auto* backslash = static_cast<const char*>(std::memchr(p, '\\', end - p));
    if (!backslash) backslash = end;
    std::memcpy(to, p, static_cast<std::size_t>(backslash - p));
    to += backslash - p;
    if (backslash == end) break;
    // The escaped form holds only escapes read_escape knows (checked when it was made).
    const auto escape = read_escape(backslash, end);
    *to++ = static_cast<char>(escape->byte);
    p = backslash + escape->length;
  }
  return to;
}

}  // namespace

void JsonString::append_text(std::string& out) const {
  if (!escaped_ || size_ == bytes_.size()) {
    out.append(bytes_);
    return;
  }
  const std::size_t start = out.size();
  out.resize(start + size_ + kDecodeRoom);
  char* const written = decode_escaped(bytes_, out.data() + start);
  out.resize(static_cast<std::size_t>(written - out.data()));
}

std::string_view JsonString::text(std::string& scratch) const {
  if (!escaped_ || size_ == bytes_.size()) return bytes_;
  // The scratch only grows: a decode into it fills no bytes it does not write.
  if (scratch.size() < size_ + kDecodeRoom) scratch.resize(size_ + kDecodeRoom);
  char* const written = decode_escaped(bytes_, scratch.data());
  return {scratch.data(), static_cast<std::size_t>(written - scratch.data())};
}

std::string JsonString::str() const {
  std::string out;
  append_text(out);
  return out;
}

bool JsonString::operator==(const JsonString& other) const {
  if (size_ != other.size_) return false;
  // The writer's form of a text is unique, so within one form bytes compare as texts do.
  if (escaped_ == other.escaped_) return bytes_ == other.bytes_;
  std::string mine;
  std::string theirs;
  return text(mine) == other.text(theirs);
}

}  // namespace tollgard::types
