#pragma once
// Parses one HTTP/1.1 response read from an upstream: the head into the client's own shapes
// (status, headers with lower-cased names, folded lines joined by Beast), the body into a
// string the transfer empties as it hands chunks out. Body bytes are kept only until taken,
// so what waits here is at most what one socket read brought in.
#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "net/http_message.hpp"

namespace tollgard::net {

class Http1ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  // The largest head accepted (status line and fields), as libcurl's limit for one field.
  static constexpr std::uint32_t kHeaderLimit = 100 * 1024;

  Http1ResponseParser();

  unsigned status() const { return status_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version() const { return version_; }
  Headers& headers() { return headers_; }
  // The declared Content-Length, once the head is in (before the body starts: a declared
  // length over what the reader will keep is refused before reading on).
  std::optional<std::uint64_t> content_length() const;
  // Body bytes parsed and not yet taken.
  std::string& body() { return body_; }
  std::uint64_t body_bytes() const { return body_bytes_; }
  // From now on the body bytes not yet taken never pass `limit`: parsing fails with
  // body_limit instead. For a body read whole, whose bytes are all kept.
  void keep_at_most(std::uint64_t limit) { keep_limit_ = limit; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view,
                       boost::beast::string_view, int, boost::beast::error_code&) override;
  void on_response_impl(int code, boost::beast::string_view reason, int version,
                        boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  unsigned status_ = 0;
  int version_ = 11;
  bool head_done_ = false;  // fields after the head are a chunked body's trailers
  Headers headers_;
  std::string body_;
  std::uint64_t body_bytes_ = 0;
  std::uint64_t keep_limit_ = std::numeric_limits<std::uint64_t>::max();
};

}  // namespace tollgard::net
