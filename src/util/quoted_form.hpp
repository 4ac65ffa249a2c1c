#pragma once
// Text in quoted form for messages: double quotes, backslash escapes for quote, backslash and
// control characters, \xNN for bytes that are not UTF-8. Unlike fmt's "{:?}" (which
// aborts on malformed UTF-8 in fmt 9), any bytes are safe, such as a path from the command
// line.
#include <string>
#include <string_view>

namespace tollgard {

std::string quoted_form(std::string_view text);

}  // namespace tollgard
