#pragma once
// The parts of a match that are a secret, and the checks that tell a real secret value from
// a placeholder, for the rules whose pattern alone does not decide (assignments and
// passwords in URLs). Every function here reads its input once: the scanner calls them on
// matches of any length.
#include <cstddef>
#include <optional>
#include <string_view>

#include "boundary/secret_rules.hpp"

namespace tollgard::boundary {

// The offset of the value in a `key <separator> value` match: after the key's characters
// (letters, digits, `_ . -`) and the separator's (blanks, quotes, backslashes,
// `] : = > , ; |`).
// Equal to match.size() when nothing follows them.
std::size_t assigned_value_offset(std::string_view match);

// The user and password of a `scheme://user:password@h` match (ending with the host's first
// character), as offsets into the match.
struct UrlCredentials {
  std::size_t user_start = 0;
  std::size_t password_start = 0;  // just after the `:` ending the user
  std::size_t password_end = 0;    // at the `@`
};
std::optional<UrlCredentials> locate_url_credentials(std::string_view match);

// Shannon entropy of the bytes, in bits per byte.
double entropy_bits(std::string_view value);

// A value written to be replaced: a template or variable reference (`${VAR}`, `$password`,
// `<your-key>`, `{{ token }}`, `%(password)s`, `@PASSWORD@`), a word such as `changeme`,
// `example` or `pass`, a masked or elided value (`xxxx`, `****`, `...`). Words count in values
// of up to 64 bytes.
bool is_placeholder(std::string_view value);

// Whether the value of a generic assignment is a real secret: long enough for its kind (see
// AssignedValue), no placeholder, no reference to code or files rather than a value (a name
// of code, an expression, a path, a URL, a number), letters with digits or symbols, both
// cases well mixed when there is no digit, and the entropy of a generated value.
bool is_secret_value(std::string_view value, AssignedValue kind);

// Whether the password of a URL is a real one: 6 characters or more, no placeholder, not the
// user's name again, and not CVS's `:method:` syntax (`cvs://:pserver:anoncvs@host`).
bool is_secret_password(std::string_view password, std::string_view user);

}  // namespace tollgard::boundary
