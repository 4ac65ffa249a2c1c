#pragma once
// The outbound HTTP client's error: what went wrong, told apart the way the flows need it
// (connection failure, time-out, body, decoding), with the chain of underlying causes.
#include <string>
#include <vector>

namespace tollgard::net {

struct HttpError {
  // Where the failure happened. The flags below say what it was; a time-out may come with
  // connect (the connection was never established) or body (the body stopped arriving).
  enum class Kind {
    builder,   // the request could not be made (URL, header or method refused); nothing sent
    request,   // sending or receiving the head failed after the connection was up
    connect,   // no connection: refused, unresolvable host, TLS or proxy handshake, time-out
    timeout,   // a time limit (whole-request, or a stream's) expired before the head
    body,      // reading the body failed after the head was in
    decode,    // the body's content encoding could not be decoded
    redirect,  // too many redirects
  };

  Kind kind = Kind::request;
  std::string message;              // this error's own display text
  std::vector<std::string> causes;  // display texts of the causes, nearest first
  bool connect = false;             // the connection could not be established
  bool timeout = false;             // a time limit of the client expired

  bool is_connect() const { return connect; }
  bool is_timeout() const { return timeout; }
  bool is_body() const { return kind == Kind::body; }
  bool is_decode() const { return kind == Kind::decode; }

  // Full structure for diagnostics: kind, flags, message and causes.
  std::string debug() const;
};

const char* to_string(HttpError::Kind kind);

}  // namespace tollgard::net
