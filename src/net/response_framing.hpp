#pragma once
// Rules both protocol adapters apply when they put a handler's Response on the wire.
#include <exception>
#include <string_view>

#include "net/http_message.hpp"

namespace tollgard::net {

// Whether a handler's header may be sent as given. The server owns the framing of every
// answer, so framing and connection headers are dropped (content-length, transfer-encoding,
// connection, keep-alive, proxy-connection, upgrade, te, trailer); so is a header whose name
// is not a lower-case token or whose value holds a line break or NUL, which could otherwise
// split the answer.
bool is_sendable_header(const Header& header);

// Statuses whose answers never carry a body (1xx, 204, 304).
bool status_has_no_body(unsigned status);

// Whether an answer whose body is bytes declares their length. Not for a 1xx or a 204, which
// may carry no Content-Length; a 304 declares the length of what it has, usually 0.
bool sends_content_length(unsigned status);

// What a streamed body that threw instead of answering gives: the failure is logged and the
// chunk is `failed`, so the answer ends cut. The connections catch around their own
// `co_await body.next()` and call this; a coroutine wrapping next() would cost a frame per
// chunk (measured: about 2% CPU per streamed request).
BodyStream::Chunk failed_chunk(const std::exception& failure);

}  // namespace tollgard::net
