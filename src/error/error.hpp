#pragma once
// The one service-wide error type. Every fallible request-time operation returns it; the
// handler turns it into a JSON error answer with the kind's status, and start-up prints its
// debug rendering when it fails.
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "config/config_error.hpp"
#include "net/http_error.hpp"

namespace tollgard::net {
struct Response;
}

namespace tollgard::error {

class Error {
 public:
  enum class Kind {
    Config,
    Http,
    Json,
    Llm,
    Intent,
    Image,
    Io,
    Timeout,
    InvalidRequest,
    Upstream,
    Unauthorized,
    Routing,
    ToolExecution,
    // The boundary guard kept a request that holds secrets from a remote provider: refused
    // outright (403), or kept local where the local model could not serve it (503).
    BoundaryRefused,
    BoundaryLocalUnavailable,
    // A spend limit is reached (429, with retry-after), or the spend store cannot be used and
    // the configuration says to refuse then (503).
    LimitExceeded,
    SpendStoreUnavailable,
  };

  // The wrapping kinds convert from the error they carry, so an operation that meets one
  // can return it as is.
  Error(config::ConfigError error);  // NOLINT: implicit by design
  Error(net::HttpError error);       // NOLINT: implicit by design
  Error(std::error_code error);      // NOLINT: implicit by design (Io)

  static Error json(std::string text);
  static Error llm(std::string text);
  static Error intent(std::string text);
  static Error image(std::string text);
  // An I/O failure known only by its text (no operating-system error code).
  static Error io(std::string text);
  static Error timeout(std::string text);
  static Error invalid_request(std::string text);
  static Error upstream(std::string text);
  static Error unauthorized(std::string text);
  static Error routing(std::string text);
  static Error tool_execution(std::string text);
  static Error boundary_refused(std::string text);
  static Error boundary_local_unavailable(std::string text);
  static Error limit_exceeded(std::string text);
  static Error spend_store_unavailable(std::string text);

  Kind kind() const { return kind_; }

  // "Upstream error: connection reset", "Configuration error: Invalid configuration: …".
  std::string display() const;
  // Kind name and carried value in debug form, e.g. Unauthorized("Invalid or missing API key")
  // or Config(Validation("…")). Start-up failures are printed this way.
  std::string debug() const;
  // The HTTP status the error is answered with.
  unsigned status() const;
  // The stable machine-readable code of the answer body, e.g. "UPSTREAM_ERROR".
  std::string_view code() const;
  // Display text of the underlying cause: the wrapped error for Config, Http, Json and Io;
  // absent for the kinds that carry only text.
  std::optional<std::string> cause() const;

  // The carried value of the wrapping kinds (null for other kinds).
  const config::ConfigError* config_error() const {
    return std::get_if<config::ConfigError>(&value_);
  }
  const net::HttpError* http_error() const { return std::get_if<net::HttpError>(&value_); }
  const std::error_code* io_error() const { return std::get_if<std::error_code>(&value_); }
  // The carried text of the text kinds, of Json, and of an Io error made from text.
  const std::string* text() const { return std::get_if<std::string>(&value_); }

 private:
  using Value = std::variant<std::string, config::ConfigError, net::HttpError, std::error_code>;
  Error(Kind kind, Value value) : kind_(kind), value_(std::move(value)) {}

  std::string carried_display() const;

  Kind kind_;
  Value value_;
};

// Name of a kind as written in debug renderings ("InvalidRequest").
std::string_view to_string(Error::Kind kind);

// The complete HTTP answer for an error: its status, "content-type: application/json" and
// the compact body {"error":{"code":…,"message":…}} with the display text as message.
net::Response to_response(Error error);

// The same shape for a refusal that is no Error kind (the request guards of the router): the
// given status, code and message.
net::Response error_response(unsigned status, std::string_view code, std::string_view message);

// An outbound transport error with all its causes, for log lines: its own text, then each
// cause from the nearest to the deepest, joined by " → ".
std::string error_chain(const net::HttpError& error);

}  // namespace tollgard::error
