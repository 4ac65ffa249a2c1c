/*
 * Checks how the program's error type is presented: as a status and code, as display and debug
 * text, as a JSON answer, and as a chain of causes. An Error either wraps a configuration error,
 * an HTTP error or a system error code, or is built from a text by a named factory. One table of
 * sample errors drives both the direct checks and the checks of the answer built by to_response,
 * so the two cannot drift apart. The remaining tests cover escaping, nesting and causes, which
 * that table leaves out.
 */
#include "error/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "net/http_message.hpp"

namespace tollgard::error {
namespace {

// One sample error with everything expected of it; code is the string put in the JSON answer, and
// display is the message sent beside it.
struct KindCase {
  Error error;
  const char* name;
  unsigned status;
  const char* code;
  const char* display;
};

// Kinds can share wording or a status but not a code: both boundary kinds display "Boundary guard:
// t", yet one is 403 and the other 503. Io has two rows because it can hold a system error code or
// a plain text, and both must give the same status and code. A new kind needs a row here to be
// covered by the two tests that loop over the table.
std::vector<KindCase> kind_cases() {
  net::HttpError http;
  http.kind = net::HttpError::Kind::connect;
  http.message = "error sending request";
  return {
      {config::ConfigError::not_found("x"), "Config", 500, "CONFIG_ERROR",
       "Configuration error: Configuration file not found: x"},
      {http, "Http", 502, "HTTP_ERROR", "HTTP request error: error sending request"},
      {Error::json("expected value at line 1 column 1"), "Json", 400, "JSON_ERROR",
       "JSON error: expected value at line 1 column 1"},
      {Error::llm("t"), "Llm", 502, "LLM_ERROR", "LLM inference error: t"},
      {Error::intent("t"), "Intent", 500, "INTENT_ERROR", "Intent classification error: t"},
      {Error::image("t"), "Image", 422, "IMAGE_ERROR", "Image processing error: t"},
      {std::error_code(EADDRINUSE, std::system_category()), "Io", 500, "IO_ERROR",
       "IO error: Address already in use"},
      {Error::io("disk gone"), "Io", 500, "IO_ERROR", "IO error: disk gone"},
      {Error::timeout("t"), "Timeout", 504, "TIMEOUT_ERROR", "Timeout error: t"},
      {Error::invalid_request("t"), "InvalidRequest", 400, "INVALID_REQUEST", "Invalid request: t"},
      {Error::upstream("t"), "Upstream", 502, "UPSTREAM_ERROR", "Upstream error: t"},
      {Error::unauthorized("t"), "Unauthorized", 401, "UNAUTHORIZED", "Unauthorized: t"},
      {Error::routing("t"), "Routing", 500, "ROUTING_ERROR", "Routing error: t"},
      {Error::tool_execution("t"), "ToolExecution", 500, "TOOL_EXECUTION_ERROR",
       "Tool execution error: t"},
      {Error::boundary_refused("t"), "BoundaryRefused", 403, "SECRET_REFUSED", "Boundary guard: t"},
      {Error::boundary_local_unavailable("t"), "BoundaryLocalUnavailable", 503,
       "SECRET_LOCAL_UNAVAILABLE", "Boundary guard: t"},
      {Error::limit_exceeded("t"), "LimitExceeded", 429, "LIMIT_EXCEEDED", "Spend limit: t"},
      {Error::spend_store_unavailable("t"), "SpendStoreUnavailable", 503, "SPEND_STORE_UNAVAILABLE",
       "Spend store: t"},
  };
}

TEST(ErrorTest, EveryKindHasItsStatusCodeAndDisplayText) {
  for (const auto& c : kind_cases()) {
    // The trace adds the row's name to a failure, since the expectations in the loop look alike
    // for every row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_string(c.error.kind()), c.name);
    EXPECT_EQ(c.error.status(), c.status);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.display(), c.display);
  }
}

TEST(ErrorTest, AnswerCarriesStatusJsonTypeAndCompactBody) {
  for (const auto& c : kind_cases()) {
    SCOPED_TRACE(c.name);
    const net::Response response = to_response(c.error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(net::find_header(response.headers, "content-type"), "application/json");
    // Fatal on purpose: std::get throws if the body does not hold a string, so the test stops
    // before reaching it.
    ASSERT_FALSE(response.is_stream());
    // Compares the raw text instead of parsed JSON, so the order of the keys and the absence of
    // spaces are fixed too. The display text can be inserted unescaped because no row contains a
    // character that JSON escapes.
    EXPECT_EQ(std::get<std::string>(response.body), std::string(R"({"error":{"code":")") + c.code +
                                                        R"(","message":")" + c.display + R"("}})");
  }
}

TEST(ErrorTest, AnswerEscapesQuotesLineBreaksAndControlCharacters) {
  const net::Response response =
      to_response(Error::upstream("bad \"gateway\"\nline\\two\x01 caf\xc3\xa9"));
  EXPECT_EQ(response.status, 502u);
  EXPECT_EQ(
      std::get<std::string>(response.body),
      R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: bad \"gateway\"\nline\\two\u0001 café"}})");
}

TEST(ErrorTest, UnauthorizedAnswerIsExactlyTheDocumentedOne) {
  const net::Response response = to_response(Error::unauthorized("Invalid or missing API key"));
  EXPECT_EQ(response.status, 401u);
  EXPECT_EQ(
      std::get<std::string>(response.body),
      R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"}})");
}

// The debug form is the kind's name around the debug form of what it carries, so a wrapped
// validation error shows two nested names. A system error includes its number, here the Linux
// value 111, while an Io error built from text has none. The HTTP row takes its inner text from
// http.debug() and therefore checks only the wrapping.
TEST(ErrorTest, DebugRenderingNamesTheKindAndTheCarriedValue) {
  net::HttpError http;
  http.kind = net::HttpError::Kind::timeout;
  http.timeout = true;
  http.message = "operation timed out";

  const struct {
    Error error;
    std::string debug;
  } cases[] = {
      {Error::unauthorized("Invalid or missing API key"),
       R"(Unauthorized("Invalid or missing API key"))"},
      {Error::upstream("say \"hi\"\n"), R"(Upstream("say \"hi\"\n"))"},
      {Error::json("trailing comma"), R"(Json("trailing comma"))"},
      {config::ConfigError::validation("Invalid bind address: nope"),
       R"(Config(Validation("Invalid bind address: nope")))"},
      {std::error_code(ECONNREFUSED, std::system_category()),
       R"(Io(IoError { code: 111, message: "Connection refused" }))"},
      {Error::io("short write"), R"(Io(IoError { message: "short write" }))"},
      {http, "Http(" + http.debug() + ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
}

// Each layer adds its own prefix: "Configuration error: " from Error, "Invalid configuration: "
// from the configuration error, then the original text.
TEST(ErrorTest, ConfigErrorShowsTheNestedDisplayText) {
  const Error error =
      config::ConfigError::validation("Invalid bind address: invalid socket address syntax");
  EXPECT_EQ(error.display(),
            "Configuration error: Invalid configuration: Invalid bind address: invalid socket "
            "address syntax");
  EXPECT_EQ(error.status(), 500u);
  // Fatal because the next line dereferences the pointer, which gives access to the wrapped error
  // and its own kind.
  ASSERT_NE(error.config_error(), nullptr);
  EXPECT_EQ(error.config_error()->kind, config::ConfigError::Kind::Validation);
}

// For a wrapped error the cause is its display text without the outer prefix. Json also reports a
// cause although it is built from a plain text, so the way an Error is constructed does not decide
// this.
TEST(ErrorTest, WrappingKindsReportTheirCauseAndTextKindsNone) {
  net::HttpError http;
  http.message = "error sending request";
  EXPECT_EQ(Error(http).cause(), "error sending request");
  EXPECT_EQ(Error(config::ConfigError::validation("x")).cause(), "Invalid configuration: x");
  EXPECT_EQ(Error::json("eof").cause(), "eof");
  EXPECT_EQ(Error(std::error_code(ENOENT, std::system_category())).cause(),
            "No such file or directory");
  EXPECT_EQ(Error::upstream("x").cause(), std::nullopt);
  EXPECT_EQ(Error::unauthorized("x").cause(), std::nullopt);
  EXPECT_EQ(Error::timeout("x").cause(), std::nullopt);
}

// The message comes first and the causes follow in their stored order, joined by an arrow (U+2192)
// with a space on each side.
TEST(ErrorChainTest, JoinsTheErrorAndItsCausesNearestFirst) {
  net::HttpError error;
  error.kind = net::HttpError::Kind::connect;
  error.connect = true;
  error.message = "error sending request for url (http://127.0.0.1:9/v1/chat/completions)";
  error.causes = {"client error (Connect)", "Connection refused (os error 111)"};
  EXPECT_EQ(error_chain(error),
            "error sending request for url (http://127.0.0.1:9/v1/chat/completions)"
            " \u2192 client error (Connect) \u2192 Connection refused (os error 111)");

  // With no causes the result is the message alone, without a trailing arrow.
  error.causes.clear();
  EXPECT_EQ(error_chain(error), error.message);
}

}  // namespace
}  // namespace tollgard::error
