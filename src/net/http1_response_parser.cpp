#include "net/http1_response_parser.hpp"

#include <boost/beast/http/error.hpp>

#include "net/upstream_answer.hpp"
#include "util/ascii_case.hpp"

namespace tollgard::net {

namespace beast = boost::beast;

Http1ResponseParser::Http1ResponseParser() {
  header_limit(kHeaderLimit);
  body_limit(boost::none);  // a body is handed out as it arrives, never held whole here
  // Parsing stops at the end of the head even when body bytes came with it: a fault in those
  // is a fault of the body, reported when the body is read, not a failure to get an answer.
  // The transfer turns eager parsing on once the head is taken.
  eager(false);
  // Room for the fields of a usual answer, so that the list does not grow field by field.
  headers_.reserve(16);
}

void Http1ResponseParser::on_request_impl(beast::http::verb, beast::string_view, beast::string_view,
                                          int, beast::error_code& ec) {
  ec = beast::http::error::bad_method;  // never called for a response parser
}

void Http1ResponseParser::on_response_impl(int code, beast::string_view, int version,
                                           beast::error_code&) {
  status_ = static_cast<unsigned>(code);
  version_ = version;
}

void Http1ResponseParser::on_field_impl(beast::http::field, beast::string_view name_string,
                                        beast::string_view value, beast::error_code&) {
  if (head_done_) return;
  headers_.push_back({to_lower_ascii(std::string_view(name_string.data(), name_string.size())),
                      std::string(value.data(), value.size())});
}

void Http1ResponseParser::on_header_impl(beast::error_code&) { head_done_ = true; }

void Http1ResponseParser::on_body_init_impl(const boost::optional<std::uint64_t>&,
                                            beast::error_code&) {}

std::optional<std::uint64_t> Http1ResponseParser::content_length() const {
  if (!is_header_done()) return std::nullopt;
  if (const auto declared = basic_parser::content_length()) return *declared;
  return std::nullopt;
}

std::size_t Http1ResponseParser::on_body_impl(beast::string_view body, beast::error_code& ec) {
  if (!append_within(body_, std::string_view(body.data(), body.size()), keep_limit_)) {
    ec = beast::http::error::body_limit;
    return 0;
  }
  body_bytes_ += body.size();
  return body.size();
}

void Http1ResponseParser::on_chunk_header_impl(std::uint64_t, beast::string_view,
                                               beast::error_code&) {}

std::size_t Http1ResponseParser::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                                    beast::error_code& ec) {
  return on_body_impl(body, ec);
}

void Http1ResponseParser::on_finish_impl(beast::error_code&) {}

}  // namespace tollgard::net
