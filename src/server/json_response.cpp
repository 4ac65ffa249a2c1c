/*
 * Builds a 200-style or error answer around a finished JSON text, moving the body in rather than
 * copying it.
 */
#include "server/json_response.hpp"

#include <utility>

namespace tollgard::server {

net::Response json_response(unsigned status, std::string body) {
  net::Response response;
  response.status = status;
  response.headers.reserve(kAnswerHeaders);
  response.headers.push_back({"content-type", "application/json"});
  response.body = std::move(body);
  return response;
}

}  // namespace tollgard::server
