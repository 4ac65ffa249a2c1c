/*
 * Turns an outbound request into the URL parts a transport needs, or into an error that says why
 * it was refused. The URL comes first, from the caller's cache or else from libcurl's parser, then
 * the method, then each header in order, and the first failure ends the work. A refusal carries
 * the request's URL in redacted form, with the specific reason as its cause.
 */
#include "net/check_outbound_request.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "net/redact_url.hpp"

namespace tollgard::net {

namespace {

// Empty text is refused as well. A space or colon is in neither the ranges nor the list, so "X Id"
// fails.
bool is_token(std::string_view text) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

bool is_safe_header_value(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // stop before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

using ParsedUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// One part of a parsed URL; nullopt when the URL has none.
std::optional<std::string> url_part(const ParsedUrl& url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url.get(), part, &text, flags) != CURLUE_OK || text == nullptr) {
    return std::nullopt;
  }
  // libcurl allocated this text, so it is copied and then handed back through curl_free.
  std::string copy(text);
  curl_free(text);
  return copy;
}

// Only absolute http:// and https:// URLs are sent; anything else (a bare path, another
// scheme that libcurl would happily speak) is refused before a transfer exists. The URL is
// read by libcurl's own parser, so the parts given to the pooled transport are those libcurl
// would send.
Result<OutboundUrl, std::string> parse_url(const std::string& url) {
  ParsedUrl parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return unexpected(std::string("out of memory"));
  if (url.find("://") == std::string::npos) {
    return unexpected(
        std::string("the URL is not absolute: it must begin with http:// or https://"));
  }
  const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK) return unexpected(fmt::format("invalid URL: {}", curl_url_strerror(code)));
  auto scheme = url_part(parsed, CURLUPART_SCHEME);
  if (!scheme) return unexpected(std::string("the URL has no scheme"));
  if (*scheme != "http" && *scheme != "https") {
    return unexpected(
        fmt::format("unsupported URL scheme \"{}\": only http and https are used", *scheme));
  }
  OutboundUrl parts;
  parts.is_http = *scheme == "http";
  parts.has_credentials =
      url_part(parsed, CURLUPART_USER).has_value() || url_part(parsed, CURLUPART_PASSWORD);
  parts.host = url_part(parsed, CURLUPART_HOST).value_or("");
  parts.port = url_part(parsed, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  parts.target = url_part(parsed, CURLUPART_PATH).value_or("/");
  if (auto query = url_part(parsed, CURLUPART_QUERY)) {
    parts.target += '?';
    parts.target += *query;
  }
  return parts;
}

}  // namespace

HttpError invalid_request(std::string_view url, std::string cause) {
  HttpError error;
  error.kind = HttpError::Kind::builder;
  error.message = fmt::format("invalid request for url ({})", redact_url(url));
  error.causes.push_back(std::move(cause));
  return error;
}

Result<OutboundUrl, HttpError> check_outbound_request(const OutboundRequest& request,
                                                      OutboundUrlCache& parsed) {
  std::optional<OutboundUrl> url = parsed.find(request.url);
  if (!url) {
    auto fresh = parse_url(request.url);
    if (!fresh) return unexpected(invalid_request(request.url, std::move(fresh).error()));
    // Only URLs that parsed are remembered, so a refused one is parsed again next time. The entry
    // stays even if the method or a header is refused below.
    parsed.remember(request.url, *fresh);
    url = std::move(*fresh);
  }
  if (!is_token(request.method)) {
    return unexpected(
        invalid_request(request.url, fmt::format("invalid method \"{}\"", request.method)));
  }
  for (const auto& header : request.headers) {
    if (!is_token(header.name)) {
      return unexpected(
          invalid_request(request.url, fmt::format("invalid header name \"{}\"", header.name)));
    }
    if (!is_safe_header_value(header.value)) {
      return unexpected(invalid_request(
          request.url,
          fmt::format("the value of header \"{}\" contains a line break or NUL", header.name)));
    }
  }
  return std::move(*url);
}

}  // namespace tollgard::net
