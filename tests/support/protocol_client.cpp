/*
 * Sends the same request over HTTP/1.1 or HTTP/2 and brings both answers into one shape.
 * exchange() reads a whole answer on its own connection, while OpenExchange keeps the connection
 * and hands out pieces on demand. On HTTP/2 the client collects the frames and this code reads
 * them from the stream's response, pumping only when it needs more.
 */
#include "support/protocol_client.hpp"

#include "support/h2_client.hpp"
#include "support/http1_client.hpp"

namespace tollgard::test {

namespace {

net::Headers h2_fields(const ClientRequest& request) {
  net::Headers headers = request.headers;
  // As HTTP/1.1 requests from these tests always carry one, so that both protocols give the
  // server the same facts about the body.
  headers.push_back({"content-length", std::to_string(request.body.size())});
  return headers;
}

}  // namespace

std::string_view to_string(Protocol protocol) {
  return protocol == Protocol::http1 ? "Http1" : "Http2";
}

std::ostream& operator<<(std::ostream& out, Protocol protocol) {
  return out << to_string(protocol);
}

ClientAnswer exchange(Protocol protocol, std::uint16_t port, const ClientRequest& request) {
  ClientAnswer answer;
  if (protocol == Protocol::http1) {
    auto response = http1_exchange(port,
                                   http1_request(request.method, request.path, request.headers,
                                                 request.body, request.authority),
                                   request.method == "HEAD");
    answer.status = response.status;
    answer.headers = std::move(response.headers);
    if (response.chunked) {
      // Pieces are filled before the body is moved away below; an empty unchunked body gives no
      // pieces at all.
      answer.pieces = std::move(response.chunks);
    } else if (!response.body.empty()) {
      answer.pieces = {response.body};
    }
    answer.body = std::move(response.body);
    answer.complete = response.complete;
    return answer;
  }
  H2Client client(port);
  const auto id = client.submit(request.method, request.path, h2_fields(request), request.body,
                                request.authority);
  const H2Response& response = client.wait(id);
  answer.status = response.status;
  answer.headers = response.headers;
  answer.body = response.body;
  answer.pieces = response.data;
  // A reset also closes a stream, so closed alone is not enough; the error code must be 0 too.
  answer.complete = response.closed && response.error_code == 0;
  return answer;
}

// Sets exactly one of http1_ and http2_; the other methods pick the protocol by testing http1_.
OpenExchange::OpenExchange(Protocol protocol, std::uint16_t port, const ClientRequest& request) {
  if (protocol == Protocol::http1) {
    http1_ = std::make_unique<Http1Connection>(port);
    http1_->send(http1_request(request.method, request.path, request.headers, request.body,
                               request.authority));
  } else {
    http2_ = std::make_unique<H2Client>(port);
    stream_id_ = http2_->submit(request.method, request.path, h2_fields(request), request.body,
                                request.authority);
  }
}

// Defined here because the header only forward-declares both clients, and unique_ptr needs the
// complete types to delete them.
OpenExchange::~OpenExchange() = default;

unsigned OpenExchange::read_status() {
  if (http1_) return http1_->read_head().status;
  // Status 0 means no head yet. If the stream closes or pump() returns false first, 0 is returned.
  while (http2_->response(stream_id_).status == 0 && !http2_->response(stream_id_).closed &&
         http2_->pump()) {
  }
  return http2_->response(stream_id_).status;
}

std::optional<std::string> OpenExchange::next_piece() {
  if (http1_) return http1_->read_chunk();
  for (;;) {
    const H2Response& response = http2_->response(stream_id_);
    // Buffered pieces go out before the closed check, so data that came with the end is not lost.
    // If one pump brings three frames, three calls return them in order and only the fourth looks
    // further.
    if (pieces_taken_ < response.data.size()) return response.data[pieces_taken_++];
    if (response.closed || !http2_->pump()) return std::nullopt;
  }
}

}  // namespace tollgard::test
