#include "net/http1_request_head.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "net/request_target.hpp"
#include "util/ascii_case.hpp"

namespace tollgard::net {

namespace {

enum CharClass : std::uint8_t {
  kToken = 1,   // a character of a method or a field name
  kTarget = 2,  // visible ASCII, 0x21 to 0x7E
  kValue = 4,   // visible ASCII, space or horizontal tab
};

constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0x21; c <= 0x7E; ++c) classes[c] = kTarget | kValue;
  classes[' '] = kValue;
  classes['\t'] = kValue;
  for (int c = '0'; c <= '9'; ++c) classes[c] |= kToken;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] |= kToken;
  for (int c = 'a'; c <= 'z'; ++c) classes[c] |= kToken;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
    classes[static_cast<unsigned char>(c)] |= kToken;
  return classes;
}();

bool has_class(char c, CharClass wanted) {
  return (kClasses[static_cast<unsigned char>(c)] & wanted) != 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Skips the bytes from `p` that lie between `low` (at least 0x20) and 0x7E, eight at a time
// while a whole word does; the caller's byte loop goes on from where it stops. A word has a
// byte below `low` exactly when subtracting `low` from every byte borrows into a clear top
// bit, and one above 0x7E exactly when adding one to every byte sets a top bit.
const char* skip_visible_words(const char* p, const char* end, std::uint8_t low) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kTops = 0x8080808080808080;
  const std::uint64_t lows = kOnes * low;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if ((((word - lows) & ~word) | (word + kOnes) | word) & kTops) break;
    p += 8;
  }
  return p;
}

// Skips token characters eight at a time while a whole word is of them.
const char* skip_token_words(const char* p, const char* end) {
  while (end - p >= 8) {
    const auto all =
        kClasses[static_cast<unsigned char>(p[0])] & kClasses[static_cast<unsigned char>(p[1])] &
        kClasses[static_cast<unsigned char>(p[2])] & kClasses[static_cast<unsigned char>(p[3])] &
        kClasses[static_cast<unsigned char>(p[4])] & kClasses[static_cast<unsigned char>(p[5])] &
        kClasses[static_cast<unsigned char>(p[6])] & kClasses[static_cast<unsigned char>(p[7])];
    if ((all & kToken) == 0) break;
    p += 8;
  }
  return p;
}

// Lower-cases ASCII letters (all a field name can hold) eight at a time: a byte gets 0x20 added
// exactly when it lies between 'A' and 'Z', found by two additions that set its top bit at
// 'A' and at one past 'Z'.
void lower_in_place(std::string& text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kTops = 0x8080808080808080;
  char* p = text.data();
  char* const end = p + text.size();
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t from_a = word + kOnes * (0x80 - 'A');
    const std::uint64_t past_z = word + kOnes * (0x80 - 'Z' - 1);
    word |= ((from_a ^ past_z) & kTops) >> 2;
    std::memcpy(p, &word, sizeof word);
  }
  for (; p != end; ++p) *p = to_lower_ascii(*p);
}

// The general parser keeps a field's name and value in 16-bit sizes (with two bytes to spare)
// and throws on a longer one.
constexpr std::size_t kMaxFieldPart = std::numeric_limits<std::uint16_t>::max() - 2;

// The fields whose meaning the general parser acts on.
enum class FieldRole { plain, content_length, connection, expect, refused };

FieldRole role_of(std::string_view lower_name) {
  if (lower_name == "content-length") return FieldRole::content_length;
  if (lower_name == "connection") return FieldRole::connection;
  if (lower_name == "expect") return FieldRole::expect;
  if (lower_name == "transfer-encoding" || lower_name == "upgrade" ||
      lower_name == "proxy-connection") {
    return FieldRole::refused;
  }
  return FieldRole::plain;
}

// Plain decimal digits that fit 64 bits; no list, sign or space.
std::optional<std::uint64_t> parse_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (length > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    length = length * 10 + digit;
  }
  return length;
}

struct ConnectionTokens {
  bool close = false;
  bool keep_alive = false;
};

// A list of tokens separated by commas with optional blanks around them, without "upgrade"
// (a protocol switch is the general parser's business). Empty elements and anything else
// make the field unusual.
std::optional<ConnectionTokens> parse_connection(std::string_view value) {
  ConnectionTokens tokens;
  std::size_t at = 0;
  for (;;) {
    const std::size_t start = at;
    while (at < value.size() && has_class(value[at], kToken)) ++at;
    if (at == start) return std::nullopt;
    const std::string_view token = value.substr(start, at - start);
    if (equals_ignoring_case(token, "close")) {
      tokens.close = true;
    } else if (equals_ignoring_case(token, "keep-alive")) {
      tokens.keep_alive = true;
    } else if (equals_ignoring_case(token, "upgrade")) {
      return std::nullopt;
    }
    while (at < value.size() && is_blank(value[at])) ++at;
    if (at == value.size()) return tokens;
    if (value[at] != ',') return std::nullopt;
    ++at;
    while (at < value.size() && is_blank(value[at])) ++at;
  }
}

// Steps `p` over `literal` when it starts there; otherwise says why not: input that ends inside
// it is incomplete, any other difference unusual.
std::optional<HeadScan> skip_literal(const char*& p, const char* end, std::string_view literal) {
  for (const char c : literal) {
    if (p == end) return HeadScan::incomplete;
    if (*p != c) return HeadScan::unusual;
    ++p;
  }
  return std::nullopt;
}

// A cheap filter over the names seen so far: only a name whose bit is set can be a repeat.
std::uint64_t name_bit(std::string_view lower_name) {
  const auto mix = static_cast<unsigned>(lower_name.size()) * 7u +
                   static_cast<unsigned char>(lower_name.front()) * 3u +
                   static_cast<unsigned char>(lower_name.back());
  return std::uint64_t{1} << (mix & 63u);
}

// The general parser lists a repeated field right after the last earlier one of its name;
// the field just added at the back moves there.
void place_last_field(Headers& headers, std::uint64_t& seen_names) {
  const std::string& name = headers.back().name;
  const std::uint64_t bit = name_bit(name);
  if ((seen_names & bit) != 0) {
    const auto last = headers.end() - 1;
    for (auto it = last; it != headers.begin();) {
      --it;
      if (it->name == name) {
        std::rotate(it + 1, last, headers.end());
        return;
      }
    }
  }
  seen_names |= bit;
}

// Most requests carry fewer fields; a browser's may take one regrowth.
constexpr std::size_t kExpectedFields = 16;

// Fills `head` and gives nothing when `bytes` starts with a complete head of the common kind.
std::optional<HeadScan> read_head(std::string_view bytes, RequestHead& head) {
  constexpr auto kIncomplete = HeadScan::incomplete;
  constexpr auto kUnusual = HeadScan::unusual;
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  const char* p = begin;

  // Request line: method SP target SP version CRLF, with exactly one space between.
  while (p != end && has_class(*p, kToken)) ++p;
  if (p == end) return kIncomplete;
  if (*p != ' ' || p == begin) return kUnusual;
  const std::string_view method(begin, static_cast<std::size_t>(p - begin));
  ++p;

  const char* const target_begin = p;
  p = skip_visible_words(p, end, 0x21);
  while (p != end && has_class(*p, kTarget)) ++p;
  if (p == end) return kIncomplete;
  // Origin form only: an absolute form or "*" is rare and handled by the general path.
  if (*p != ' ' || p == target_begin || *target_begin != '/') return kUnusual;
  const std::string_view target(target_begin, static_cast<std::size_t>(p - target_begin));
  ++p;

  if (const auto scan = skip_literal(p, end, "HTTP/1.")) return scan;
  if (p == end) return kIncomplete;
  if (*p != '0' && *p != '1') return kUnusual;
  const unsigned version = *p == '1' ? 11 : 10;
  ++p;
  if (const auto scan = skip_literal(p, end, "\r\n")) return scan;

  Request& request = head.request;
  head.version = version;
  request.method = std::string(method);
  set_target(request, target);
  request.headers.reserve(kExpectedFields);

  std::optional<ConnectionTokens> connection;
  bool seen_expect = false;
  std::uint64_t seen_names = 0;
  for (;;) {
    if (p == end) return kIncomplete;
    if (*p == '\r') {
      if (p + 1 == end) return kIncomplete;
      if (p[1] != '\n') return kUnusual;
      p += 2;
      break;
    }
    // A line that starts with a blank (a folded continuation) has an empty name: unusual.
    const char* const name_begin = p;
    p = skip_token_words(p, end);
    while (p != end && has_class(*p, kToken)) ++p;
    if (p == end) return kIncomplete;
    if (*p != ':' || p == name_begin) return kUnusual;
    const auto name_size = static_cast<std::size_t>(p - name_begin);
    ++p;
    while (p != end && is_blank(*p)) ++p;
    const char* const value_begin = p;
    p = skip_visible_words(p, end, 0x20);
    while (p != end && has_class(*p, kValue)) ++p;
    if (p == end) return kIncomplete;
    if (*p != '\r') return kUnusual;
    const char* value_end = p;
    while (value_end != value_begin && is_blank(value_end[-1])) --value_end;
    if (p + 1 == end) return kIncomplete;
    if (p[1] != '\n') return kUnusual;
    p += 2;

    const std::string_view value(value_begin, static_cast<std::size_t>(value_end - value_begin));
    if (name_size > kMaxFieldPart || value.size() > kMaxFieldPart) return kUnusual;
    Header& field = request.headers.emplace_back(
        Header{std::string(name_begin, name_size), std::string(value)});
    lower_in_place(field.name);
    switch (role_of(field.name)) {
      case FieldRole::plain:
        break;
      case FieldRole::content_length:
        if (head.content_length) return kUnusual;
        head.content_length = parse_length(value);
        if (!head.content_length) return kUnusual;
        break;
      case FieldRole::connection:
        if (connection) return kUnusual;
        connection = parse_connection(value);
        if (!connection) return kUnusual;
        break;
      case FieldRole::expect:
        if (seen_expect) return kUnusual;
        seen_expect = true;
        head.expect_continue = equals_ignoring_case(value, "100-continue");
        break;
      case FieldRole::refused:
        return kUnusual;
    }
    place_last_field(request.headers, seen_names);
  }

  if (version == 11) {
    head.keep_alive = !(connection && connection->close);
  } else {
    head.keep_alive = connection && connection->keep_alive;
  }
  head.size = static_cast<std::size_t>(p - begin);
  return std::nullopt;
}

}  // namespace

std::variant<RequestHead, HeadScan> parse_request_head(std::string_view bytes) {
  std::variant<RequestHead, HeadScan> result;
  if (const auto scan = read_head(bytes, std::get<RequestHead>(result))) result = *scan;
  return result;
}

}  // namespace tollgard::net
