/*
 * Splits request targets by plain text search, without decoding or validating them.
 */
#include "net/request_target.hpp"

#include <string>

namespace tollgard::net {

void set_target(Request& request, std::string_view origin_form) {
  const auto question = origin_form.find('?');
  request.path = std::string(origin_form.substr(0, question));
  if (question != std::string_view::npos) {
    request.query = std::string(origin_form.substr(question + 1));
  }
}

std::string_view origin_form(std::string_view target) {
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos || target.front() == '/') return target;
  const auto path_start = target.find('/', scheme + 3);
  return path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
}

}  // namespace tollgard::net
