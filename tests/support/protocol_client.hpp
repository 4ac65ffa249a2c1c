#pragma once
// One client request over HTTP/1.1 or HTTP/2 (prior knowledge), for end-to-end tests that
// hold for both protocols: the test says what it sends and checks what comes back, and the
// parameter decides the wire. Built on Http1Connection and H2Client, so the answers reach the
// test's transcript as theirs do.
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_message.hpp"

namespace tollgard::test {

class H2Client;
class Http1Connection;

enum class Protocol { http1, http2 };

// "Http1" or "Http2": the suffix of a parameterized test's name.
std::string_view to_string(Protocol protocol);
std::ostream& operator<<(std::ostream& out, Protocol protocol);

// Names a parameterized test's instances after their protocol ("/Http1", "/Http2"):
// INSTANTIATE_TEST_SUITE_P(, Suite, testing::Values(Protocol::http1, Protocol::http2),
//                          ProtocolName());
struct ProtocolName {
  template <class ParamInfo>
  std::string operator()(const ParamInfo& info) const {
    return std::string(to_string(info.param));
  }
};

struct ClientRequest {
  std::string method;
  std::string path;
  net::Headers headers;  // sent as given, after the protocol's own fields
  std::string body;      // sent with its content-length
  // The HTTP/1.1 Host, or the HTTP/2 :authority.
  std::string authority = "127.0.0.1";
};

struct ClientAnswer {
  unsigned status = 0;
  net::Headers headers;  // names lower-cased
  std::string body;
  // The body's pieces in arrival order: the chunks of a chunked HTTP/1.1 body as framed (a
  // body with a content length is one piece), the DATA frames of an HTTP/2 stream.
  std::vector<std::string> pieces;
  // The body ended normally: on HTTP/1.1 as its framing says (terminating chunk, the whole
  // content length), on HTTP/2 with END_STREAM and no reset of the stream.
  bool complete = false;
};

// One request and its whole answer on a fresh connection.
ClientAnswer exchange(Protocol protocol, std::uint16_t port, const ClientRequest& request);

// A request whose answer the test reads piece by piece, for tests that leave mid-answer:
// destroying it closes the connection.
class OpenExchange {
 public:
  OpenExchange(Protocol protocol, std::uint16_t port, const ClientRequest& request);
  ~OpenExchange();
  OpenExchange(const OpenExchange&) = delete;
  OpenExchange& operator=(const OpenExchange&) = delete;

  // Reads until the answer's head is in and returns its status.
  unsigned read_status();
  // The next piece of the body (a chunk of a chunked HTTP/1.1 body, a DATA frame); absent
  // once the body has ended or the connection closed.
  std::optional<std::string> next_piece();

 private:
  std::unique_ptr<Http1Connection> http1_;
  std::unique_ptr<H2Client> http2_;
  std::int32_t stream_id_ = 0;
  std::size_t pieces_taken_ = 0;
};

}  // namespace tollgard::test
