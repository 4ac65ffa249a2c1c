/*
 * Checks a chat request in three steps, content type, size, then decoding, and the first failure
 * decides the plain-text answer. The helpers compare media types without regard to case or
 * surrounding blanks.
 */
#include "server/chat_body.hpp"

#include <algorithm>
#include <cctype>

#include "server/text_response.hpp"
#include "types/decode_chat_request.hpp"

namespace tollgard::server {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: `std::tolower` is undefined for negative values, which a plain char
           // above 0x7F can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  // Without a ';', `find` gives npos and the whole value is kept. "Application/vnd.api+json;
  // charset=utf-8" is cut to "Application/vnd.api+json", whose subtype ends in "+json", so it
  // passes.
  const std::string_view media = trim(content_type.substr(0, content_type.find(';')));
  const std::size_t slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = media.substr(0, slash);
  const std::string_view subtype = media.substr(slash + 1);
  if (!iequals(type, "application") || subtype.empty()) return false;
  if (iequals(subtype, "json")) return true;
  // More than five characters are required, so "application/+json", with nothing before the
  // suffix, is refused.
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

Result<types::ChatCompletionRequest, net::Response> extract_chat_request(
    const net::Request& request) {
  const auto content_type = net::find_header(request.headers, "content-type");
  // A missing header is refused like a wrong one, and this test comes first, so an oversized body
  // of the wrong type gets 415.
  if (!content_type || !is_json_content_type(*content_type)) {
    return unexpected(text_response(415, "Expected request with `Content-Type: application/json`"));
  }
  // The server keeps no more of a body than its limit (2 MiB, net::ServerOptions::body_limit),
  // the one definition of how much the chat route takes; a longer body arrives flagged.
  if (request.body_too_large) {
    return unexpected(body_too_large_response());
  }
  auto decoded = types::decode_chat_request_in_place(request.body);
  if (!decoded) {
    const auto& failure = decoded.error();
    return unexpected(text_response(failure.http_status(), failure.rejection_text()));
  }
  return std::move(decoded).value();
}

}  // namespace tollgard::server
