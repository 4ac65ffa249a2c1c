#pragma once
#include <string>
#include <string_view>

namespace tollgard::net {

// The standard reason phrase of a status ("OK" for 200); empty for an unregistered code.
std::string_view reason_phrase(unsigned status);

// A status as logs show it: "200 OK", or "299 <unknown status code>".
std::string status_text(unsigned status);

}  // namespace tollgard::net
