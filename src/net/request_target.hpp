#pragma once
// How a request target becomes the Request's path and query. One rule for both protocols and
// both HTTP/1.1 readers, so that a handler sees the same path whichever way a request came in.
#include <string_view>

#include "net/http_message.hpp"

namespace tollgard::net {

// Sets the path (everything before the first '?') and the query (everything after it, empty
// when there is none) of an origin-form target ("/path?query", an HTTP/2 :path).
void set_target(Request& request, std::string_view origin_form);

// An HTTP/1.1 target in absolute form ("http://host/path?query") reduced to its origin form
// ("/path?query", "/" when it names no path); any other target as it is.
std::string_view origin_form(std::string_view target);

}  // namespace tollgard::net
