/*
 * Builds plain-text replies in one place: the general builder fills in status, type header and
 * body, and the 413 helper gives it fixed text.
 */
#include "server/text_response.hpp"

#include <utility>

namespace tollgard::server {

net::Response text_response(unsigned status, std::string text) {
  net::Response response;
  response.status = status;
  response.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  response.body = std::move(text);
  return response;
}

net::Response body_too_large_response() {
  return text_response(413, "Failed to buffer the request body: length limit exceeded");
}

}  // namespace tollgard::server
