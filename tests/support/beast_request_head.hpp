#pragma once
// The general HTTP/1.1 parser's reading of a request head, made into a Request the way the
// HTTP/1.1 connection makes one (and refused where the connection refuses it): the reference the
// fast head reader is checked against. Header only, so that the fuzz target can use it too.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/http1_request_head.hpp"
#include "net/http_message.hpp"
#include "net/request_framing.hpp"
#include "net/request_target.hpp"
#include "util/ascii_case.hpp"

namespace tollgard::test {

// What the connection takes from a head the general parser accepted.
struct BeastHead {
  net::Request request;
  unsigned version = 0;
  bool keep_alive = false;
  std::optional<std::uint64_t> content_length;
  bool expect_continue = false;
  std::size_t size = 0;
};

enum class BeastOutcome { head, need_more, refused };

struct BeastReading {
  BeastOutcome outcome = BeastOutcome::refused;
  BeastHead head;  // set when outcome is head
};

// The bytes fed at once to a parser set up as the connection sets it up, but without a
// header size limit (the connection applies its own to the fast reader's `size`).
inline BeastReading read_with_beast(std::string_view bytes) {
  namespace http = boost::beast::http;
  BeastReading reading;
  http::request_parser<http::string_body> parser;
  parser.header_limit(std::numeric_limits<std::uint32_t>::max());
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::system::error_code ec;
  std::size_t used = 0;
  try {
    used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  } catch (const std::length_error&) {
    return reading;  // a field too long for the parser's storage
  }
  if (ec == http::error::need_more) {
    reading.outcome = BeastOutcome::need_more;
    return reading;
  }
  if (ec || !parser.is_header_done()) return reading;

  const auto& message = parser.get();
  // The connection refuses a head whose Transfer-Encoding it cannot frame for certain.
  if (const auto [first, last] = message.equal_range(http::field::transfer_encoding);
      first != last) {
    std::vector<std::string_view> fields;
    for (auto field = first; field != last; ++field) fields.push_back(field->value());
    if (net::transfer_framing(message.version(), fields) != net::TransferFraming::chunked) {
      return reading;
    }
  }
  BeastHead& head = reading.head;
  head.request.method = std::string(message.method_string());
  net::set_target(head.request, net::origin_form(message.target()));
  head.request.headers.reserve(
      static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) {
    head.request.headers.push_back(
        {to_lower_ascii(field.name_string()), std::string(field.value())});
  }
  head.version = message.version();
  head.keep_alive = message.keep_alive();
  if (const auto length = parser.content_length()) head.content_length = *length;
  head.expect_continue = boost::beast::iequals(message[http::field::expect], "100-continue");
  head.size = used;
  reading.outcome = BeastOutcome::head;
  return reading;
}

// Empty when the fast reader's answer for `bytes` is sound against the general parser's:
// a head it gives is one the general parser accepts, with every part equal, and it calls
// `incomplete` only bytes in which the general parser has not found a whole head either.
// Otherwise, what differs.
inline std::string head_disagreement(std::string_view bytes) {
  const auto fast = net::parse_request_head(bytes);
  const BeastReading reference = read_with_beast(bytes);
  if (const auto* scan = std::get_if<net::HeadScan>(&fast)) {
    if (*scan == net::HeadScan::incomplete && reference.outcome == BeastOutcome::head) {
      return "incomplete, but the general parser read a whole head";
    }
    return {};
  }
  if (reference.outcome != BeastOutcome::head) return "a head the general parser does not accept";
  const net::RequestHead& head = std::get<net::RequestHead>(fast);
  const BeastHead& expected = reference.head;
  if (head.request.method != expected.request.method) return "method";
  if (head.request.path != expected.request.path) return "path";
  if (head.request.query != expected.request.query) return "query";
  if (head.request.headers.size() != expected.request.headers.size()) return "number of fields";
  for (std::size_t i = 0; i < head.request.headers.size(); ++i) {
    const auto& got = head.request.headers[i];
    const auto& want = expected.request.headers[i];
    if (got.name != want.name || got.value != want.value) {
      return "field " + std::to_string(i) + ": [" + got.name + ": " + got.value + "] where [" +
             want.name + ": " + want.value + "]";
    }
  }
  if (!head.request.body.empty() || head.request.body_too_large) return "body";
  if (head.version != expected.version) return "version";
  if (head.keep_alive != expected.keep_alive) return "keep_alive";
  if (head.content_length != expected.content_length) return "content_length";
  if (head.expect_continue != expected.expect_continue) return "expect_continue";
  if (head.size != expected.size) return "size";
  return {};
}

}  // namespace tollgard::test
