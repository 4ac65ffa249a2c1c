#pragma once
// A fast reader for the request heads that clients send nearly always: origin-form target,
// HTTP/1.0 or 1.1, plain field lines, at most a plain Content-Length for framing. It takes a
// head only where the general HTTP/1.1 parser would accept the same bytes and make the same
// request of them; everything else it leaves to that parser, which also gives every error
// answer. What it buys (make bench, one core): a 327-byte browser-like head read into a
// Request in 403 ns, against 752 ns for the general parser and the copy into a Request.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "net/http_message.hpp"

namespace tollgard::net {

struct RequestHead {
  // Method, path, query and fields in the order the general parser lists them (a repeated
  // name joins the group of its first occurrence); names lower-cased, values without the
  // spaces and tabs around them; no body.
  Request request;
  unsigned version = 11;  // 10 or 11
  // Whether the connection may carry another request after this one: HTTP/1.1 unless the
  // Connection field lists "close", HTTP/1.0 only when it lists "keep-alive".
  bool keep_alive = true;
  std::optional<std::uint64_t> content_length;
  bool expect_continue = false;  // an Expect field of "100-continue", in any case
  // Bytes of the head including the blank line that ends it. The caller compares it with its
  // own header size limit: a longer head goes to the general parser, which refuses it.
  std::size_t size = 0;
};

enum class HeadScan {
  incomplete,  // the blank line that ends the head has not arrived; nothing so far is unusual
  unusual,     // not a head this reader takes (valid or not): the general parser decides
};

// Reads the head at the start of `bytes` (which may hold more, e.g. a body or the next request).
std::variant<RequestHead, HeadScan> parse_request_head(std::string_view bytes);

}  // namespace tollgard::net
