#pragma once
// The display model name: the name under which the forwarding flows log a request, count it in
// the statistics and send it on fallbacks. It is the client's name, unchanged; the flows call
// this one function so that any future rewriting happens in one place.
#include <string>
#include <string_view>

namespace tollgard::server::catalog {

inline std::string modified_model_name(std::string_view model) { return std::string(model); }

}  // namespace tollgard::server::catalog
