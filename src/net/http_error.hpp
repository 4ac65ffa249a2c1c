#pragma once
// The outbound HTTP client's error: what went wrong, told apart the way the flows need it
// (connection failure, time-out, body, decoding), with the chain of underlying causes.
#include <string>
#include <vector>

namespace tollgard::net {

struct HttpError {
  enum class Kind { builder, request, connect, timeout, body, decode, redirect };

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
