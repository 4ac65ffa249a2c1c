/*
 * Turns an Error into the forms its readers need: display text, debug text, an HTTP status with a
 * code, and a JSON response. An Error pairs a kind with either a structured error or plain text.
 * The kind selects a row of one constant table, which supplies the fixed parts, while
 * carried_display extracts the varying part from whichever value is held. to_response joins the
 * two and hands them to error_response, which can also be called without an Error.
 */
#include "error/error.hpp"

#include <fmt/format.h>

#include "net/http_message.hpp"
#include "types/json_writer.hpp"
#include "util/quoted_form.hpp"

namespace tollgard::error {

namespace {

// name serves to_string and debug, display_prefix starts the display text, and status and code go
// into the HTTP response.
struct KindInfo {
  std::string_view name;
  std::string_view display_prefix;
  unsigned status;
  std::string_view code;
};

// Indexed by Error::Kind; the order of the enumeration is the order of this table.
constexpr KindInfo kKinds[] = {
    {"Config", "Configuration error: ", 500, "CONFIG_ERROR"},
    {"Http", "HTTP request error: ", 502, "HTTP_ERROR"},
    {"Json", "JSON error: ", 400, "JSON_ERROR"},
    {"Llm", "LLM inference error: ", 502, "LLM_ERROR"},
    {"Intent", "Intent classification error: ", 500, "INTENT_ERROR"},
    {"Image", "Image processing error: ", 422, "IMAGE_ERROR"},
    {"Io", "IO error: ", 500, "IO_ERROR"},
    {"Timeout", "Timeout error: ", 504, "TIMEOUT_ERROR"},
    {"InvalidRequest", "Invalid request: ", 400, "INVALID_REQUEST"},
    {"Upstream", "Upstream error: ", 502, "UPSTREAM_ERROR"},
    {"Unauthorized", "Unauthorized: ", 401, "UNAUTHORIZED"},
    {"Routing", "Routing error: ", 500, "ROUTING_ERROR"},
    {"ToolExecution", "Tool execution error: ", 500, "TOOL_EXECUTION_ERROR"},
    {"BoundaryRefused", "Boundary guard: ", 403, "SECRET_REFUSED"},
    {"BoundaryLocalUnavailable", "Boundary guard: ", 503, "SECRET_LOCAL_UNAVAILABLE"},
    {"LimitExceeded", "Spend limit: ", 429, "LIMIT_EXCEEDED"},
    {"SpendStoreUnavailable", "Spend store: ", 503, "SPEND_STORE_UNAVAILABLE"},
};
// Stops the build when a kind is added without a row, provided SpendStoreUnavailable remains the
// last enumerator. It compares counts only: two rows in the wrong order would still compile.
static_assert(std::size(kKinds) ==
              static_cast<std::size_t>(Error::Kind::SpendStoreUnavailable) + 1);

// There is no bounds check, so kind must be one of the enumerators.
const KindInfo& info(Error::Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

// These three constructors keep the structured error, which lets debug show more than its message.
Error::Error(config::ConfigError error) : Error(Kind::Config, std::move(error)) {}
Error::Error(net::HttpError error) : Error(Kind::Http, std::move(error)) {}
Error::Error(std::error_code error) : Error(Kind::Io, error) {}

Error Error::json(std::string text) { return {Kind::Json, std::move(text)}; }
Error Error::llm(std::string text) { return {Kind::Llm, std::move(text)}; }
Error Error::intent(std::string text) { return {Kind::Intent, std::move(text)}; }
Error Error::image(std::string text) { return {Kind::Image, std::move(text)}; }
// Io is the one kind with two forms: text from here, or a std::error_code from the constructor
// above. Code that handles Io must allow for both.
Error Error::io(std::string text) { return {Kind::Io, std::move(text)}; }
Error Error::timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
Error Error::invalid_request(std::string text) { return {Kind::InvalidRequest, std::move(text)}; }
Error Error::upstream(std::string text) { return {Kind::Upstream, std::move(text)}; }
Error Error::unauthorized(std::string text) { return {Kind::Unauthorized, std::move(text)}; }
Error Error::routing(std::string text) { return {Kind::Routing, std::move(text)}; }
Error Error::tool_execution(std::string text) { return {Kind::ToolExecution, std::move(text)}; }
Error Error::boundary_refused(std::string text) { return {Kind::BoundaryRefused, std::move(text)}; }
Error Error::boundary_local_unavailable(std::string text) {
  return {Kind::BoundaryLocalUnavailable, std::move(text)};
}
Error Error::limit_exceeded(std::string text) { return {Kind::LimitExceeded, std::move(text)}; }
Error Error::spend_store_unavailable(std::string text) {
  return {Kind::SpendStoreUnavailable, std::move(text)};
}

std::string_view to_string(Error::Kind kind) { return info(kind).name; }

// The structured errors are tried first. The last line dereferences text() unchecked, so an Error
// that holds none of them must hold text.
std::string Error::carried_display() const {
  if (const auto* e = config_error()) return e->display();
  if (const auto* e = http_error()) return e->message;
  if (const auto* e = io_error()) return e->message();
  return *text();
}

// Error::timeout("no reply") gives "Timeout error: no reply".
std::string Error::display() const {
  std::string out(info(kind_).display_prefix);
  out += carried_display();
  return out;
}

// Shows the kind's name around the carried value, with plain text in its quoted form. The doubled
// braces in the formats are fmt's escape for single ones.
std::string Error::debug() const {
  const std::string_view name = info(kind_).name;
  if (const auto* e = config_error()) return fmt::format("{}({})", name, e->debug());
  if (const auto* e = http_error()) return fmt::format("{}({})", name, e->debug());
  if (const auto* e = io_error()) {
    return fmt::format("{}(IoError {{ code: {}, message: {} }})", name, e->value(),
                       quoted_form(e->message()));
  }
  // The error_code form has already returned, so this is an Io made from text and has no code to
  // show.
  if (kind_ == Kind::Io)
    return fmt::format("{}(IoError {{ message: {} }})", name, quoted_form(*text()));
  return fmt::format("{}({})", name, quoted_form(*text()));
}

unsigned Error::status() const { return info(kind_).status; }

std::string_view Error::code() const { return info(kind_).code; }

// Gives the carried text without the display prefix, and only for the four kinds listed. An Llm
// error returns nullopt although it carries text.
std::optional<std::string> Error::cause() const {
  switch (kind_) {
    case Kind::Config:
    case Kind::Http:
    case Kind::Json:
    case Kind::Io:
      return carried_display();
    default:
      return std::nullopt;
  }
}

// The message sent to the client is the full display text, prefix included, so whatever text an
// Error carries reaches the client.
net::Response to_response(Error error) {
  return error_response(error.status(), error.code(), error.display());
}

net::Response error_response(unsigned status, std::string_view code, std::string_view message) {
  // Keys in ascending byte order at every level: "code" before "message".
  std::string body;
  // For Error::timeout("no reply") the body becomes
  // {"error":{"code":"TIMEOUT_ERROR","message":"Timeout error: no reply"}}. The writer works on
  // body, so body is moved into the response only after both objects are closed.
  types::JsonWriter json(body);
  json.begin_object();
  json.key("error");
  json.begin_object();
  json.key("code");
  json.string(code);
  json.key("message");
  json.string(message);
  json.end_object();
  json.end_object();

  net::Response response;
  response.status = status;
  response.set_header("content-type", "application/json");
  response.body = std::move(body);
  return response;
}

// Joins the message and its causes in their stored order, as in "a → b → c". Without causes the
// message stands alone.
std::string error_chain(const net::HttpError& error) {
  std::string out = error.message;
  for (const auto& cause : error.causes) {
    out += " \u2192 ";
    out += cause;
  }
  return out;
}

}  // namespace tollgard::error
