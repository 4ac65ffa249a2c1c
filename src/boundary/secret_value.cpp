#include "boundary/secret_value.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "util/ascii_case.hpp"

namespace tollgard::boundary {

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_key_char(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '.' || c == '-'; }

bool is_separator_char(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '\f':
    case '\v':
    case '"':
    case '\'':
    case '\\':
    case ':':
    case '=':
    case '>':
    case ',':
    case ';':
    case '|':
    case ']':
      return true;
    default:
      return false;
  }
}

// Whether `text` holds `word` (lower case) in any case.
bool contains_ignoring_case(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (to_lower_ascii(text[i]) != word[0]) continue;
    if (equals_ignoring_case(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// Words that mark a value written for a reader to replace. Each is looked for anywhere in
// the value; the list is short, so the cost stays a small multiple of the value's length.
constexpr std::string_view kPlaceholderWords[] = {
    "changeme", "change_me", "change-me", "changeit", "example", "placeholder", "your", "redacted",
    "dummy",    "sample",    "fake",      "secret",   "pass",    "p4ss",        "p@ss", "pa55",
    "xxx",      "***",       "...",       "${",       "{{",      "<",           ">",
};

bool is_hex(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool is_one_repeated_byte(std::string_view value) {
  return value.find_first_not_of(value.front()) == std::string_view::npos;
}

// A number (`3600`, `0x7f000001`, `1.5`).
bool is_number(std::string_view value) {
  std::size_t i = 0;
  bool hex = false;
  if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
    i = 2;
    hex = true;
  }
  for (; i < value.size(); ++i) {
    const char c = value[i];
    const bool hex_digit = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!is_digit(c) && c != '.' && !(hex && hex_digit)) return false;
  }
  return true;
}

// Code names: a constant (`CURLOPT_USERPWD`, `TOKEN_TYPE_BEARER`) at the start of the value,
// of upper-case words joined by `_`.
bool starts_with_constant_name(std::string_view value) {
  std::size_t words = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t word_start = i;
    while (i < value.size() && ((value[i] >= 'A' && value[i] <= 'Z') || is_digit(value[i]))) ++i;
    if (i - word_start < 2) return false;
    ++words;
    if (i == value.size() || value[i] != '_') return words >= 2;
    ++i;
  }
}

// A dotted name of code (`self.password`, `os.environ.get`, `settings.SECRET_KEY`).
bool is_dotted_name(std::string_view value) {
  bool at_part_start = true;
  bool dotted = false;
  for (const char c : value) {
    if (c == '.') {
      if (at_part_start) return false;
      at_part_start = true;
      dotted = true;
      continue;
    }
    const bool start_char = is_letter(c) || c == '_' || c == '$';
    if (at_part_start ? !start_char : !(start_char || is_digit(c))) return false;
    at_part_start = false;
  }
  return dotted && !at_part_start;
}

// A value that names something rather than being it: a path, a URL, a number, code (an
// expression with a parenthesis, a dotted or constant name), encoded prose.
bool is_reference(std::string_view value) {
  if (value.starts_with('/') || value.starts_with("./") || value.starts_with("../") ||
      value.starts_with("~/")) {
    return true;
  }
  const auto has = [&](std::string_view part) {
    return value.find(part) != std::string_view::npos;
  };
  return has("://") || has("(") || has("%20") || is_number(value) || is_dotted_name(value) ||
         starts_with_constant_name(value);
}

// The symbols of passwords and of base64 (letters, digits, `_` and `.` also make names).
bool is_symbol(char c) { return !(is_letter(c) || is_digit(c) || c == '_' || c == '.'); }

}  // namespace

std::size_t assigned_value_offset(std::string_view match) {
  std::size_t i = 0;
  while (i < match.size() && is_key_char(match[i])) ++i;
  while (i < match.size() && is_separator_char(match[i])) ++i;
  return i;
}

std::optional<UrlCredentials> locate_url_credentials(std::string_view match) {
  // The user holds no `:` and the password no `@`: the first `:` after the scheme ends the
  // user, and the match ends with the `@` and one character of the host.
  const std::size_t scheme_end = match.find("://");
  if (scheme_end == std::string_view::npos || match.size() < 2) return std::nullopt;
  const std::size_t user_start = scheme_end + 3;
  const std::size_t colon = match.find(':', user_start);
  const std::size_t at = match.size() - 2;
  if (colon == std::string_view::npos || colon >= at || match[at] != '@') return std::nullopt;
  return UrlCredentials{user_start, colon + 1, at};
}

double entropy_bits(std::string_view value) {
  if (value.empty()) return 0;
  std::array<std::size_t, 256> counts{};
  for (const char c : value) ++counts[static_cast<unsigned char>(c)];
  const double size = static_cast<double>(value.size());
  double bits = 0;
  for (const std::size_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / size;
    bits -= p * std::log2(p);
  }
  return bits;
}

bool is_placeholder(std::string_view value) {
  if (value.empty() || is_one_repeated_byte(value)) return true;
  switch (value.front()) {
    case '$':  // ${VAR}, $(command), $VAR, $object->field; `$2b$...` is a bcrypt hash
      return value.size() == 1 || !is_digit(value[1]);
    case '%':  // %(name)s, %s, %VAR%
    case '<':  // <your-key>
    case '{':  // {{ token }}, {password}
      return true;
    case '@':  // @VAR@ of autoconf and CMake
      return value.back() == '@';
    default:
      break;
  }
  // A placeholder is short; in a long generated value such words occur by chance.
  constexpr std::size_t kLongest = 64;
  if (value.size() > kLongest) return false;
  for (const std::string_view word : kPlaceholderWords) {
    if (contains_ignoring_case(value, word)) return true;
  }
  return false;
}

bool is_secret_value(std::string_view value, AssignedValue kind) {
  const std::size_t min_length = kind == AssignedValue::chosen ? 8 : 16;
  if (value.size() < min_length || is_placeholder(value) || is_reference(value)) return false;
  std::size_t upper = 0;
  std::size_t lower = 0;
  std::size_t digits = 0;
  std::size_t symbols = 0;
  std::size_t base64_symbols = 0;
  for (const char c : value) {
    upper += c >= 'A' && c <= 'Z' ? 1 : 0;
    lower += c >= 'a' && c <= 'z' ? 1 : 0;
    digits += is_digit(c) ? 1 : 0;
    symbols += is_symbol(c) ? 1 : 0;
    base64_symbols += c == '+' || c == '/' || c == '=' ? 1 : 0;
  }
  const std::size_t letters = upper + lower;
  if (letters == 0) return false;
  // Letters alone make words and names. A password has a digit or a symbol; a generated
  // value a digit or base64's symbols.
  if (digits == 0 && (kind == AssignedValue::chosen ? symbols : base64_symbols) == 0) {
    return false;
  }
  // Without a digit, only a generated mix of cases: names of code (`AutoTokenizer`,
  // `ALL_CAPS`) have few capitals or few small letters.
  if (digits == 0 && (upper * 4 < letters || lower * 4 < letters)) return false;
  // Generators draw from hex or from both cases; small letters and digits alone that are
  // no hex were typed, as the example values of documentation are.
  if (kind == AssignedValue::generated && upper == 0 && !is_hex(value)) return false;
  // Generated values spread over their alphabet: 16 random characters of base64 give about
  // 3.8 bits, of hex about 3.4; words and identifiers with a number stay lower.
  const double needed = value.size() < 12 ? 2.5 : 3.0;
  return entropy_bits(value) >= needed;
}

bool is_secret_password(std::string_view password, std::string_view user) {
  constexpr std::size_t kMinLength = 6;
  if (password.size() < kMinLength) return false;
  // An empty user and a `:` in the password is CVS's method syntax.
  if (user.empty() && password.find(':') != std::string_view::npos) return false;
  // Shorter ones are the passwords of documentation (`user:pass@`, `abc:xyz@`).
  return !is_placeholder(password) && !equals_ignoring_case(password, user);
}

}  // namespace tollgard::boundary
