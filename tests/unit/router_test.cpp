#include "server/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>

namespace tollgard::server {
namespace {

std::string header_or_empty(const net::Headers& headers, std::string_view name) {
  const auto value = net::find_header(headers, name);
  return value ? std::string(*value) : std::string();
}

// The seven routes over placeholders that record which one ran.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    const auto placeholder = [this](std::string name) {
      return [this, name](net::Request request) -> net::awaitable<net::Response> {
        calls_.push_back(name + " " + request.method);
        net::Response response;
        response.headers.push_back({"vary", "accept-encoding"});
        response.body = name;
        co_return response;
      };
    };
    router_ = make_router(RouteHandlers{
        placeholder("chat"), placeholder("models"), placeholder("health"), placeholder("stats"),
        placeholder("ps"), placeholder("tags"), placeholder("show"), placeholder("metrics"),
        placeholder("dashboard"), placeholder("data"), [this](std::size_t worker, unsigned status) {
          refusals_.push_back(std::to_string(worker) + " " + std::to_string(status));
        }});
  }

  net::Response route(std::string method, std::string path, bool body_too_large = false) {
    net::Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.body_too_large = body_too_large;
    request.worker = 1;
    boost::asio::io_context context;
    auto answer =
        boost::asio::co_spawn(context, router_.route(std::move(request)), boost::asio::use_future);
    context.run();
    return answer.get();
  }

  Router router_;
  std::vector<std::string> calls_;
  std::vector<std::string> refusals_;  // "worker status", as the router reported them
};

TEST_F(RouterTest, RoutesExactPathsAndFiltersMethods) {
  struct Case {
    const char* method;
    const char* path;
    unsigned status;
    const char* handler;  // the handler that must run, or "" for none
    const char* allow;
  };
  const Case cases[] = {
      {"POST", "/v1/chat/completions", 200, "chat POST", ""},
      {"GET", "/v1/chat/completions", 200, "chat GET", ""},
      {"DELETE", "/v1/models", 200, "models DELETE", ""},
      {"PATCH", "/health", 200, "health PATCH", ""},
      {"GET", "/stats", 200, "stats GET", ""},
      {"GET", "/ollama/ps", 200, "ps GET", ""},
      {"HEAD", "/ollama/tags", 200, "tags HEAD", ""},
      {"POST", "/ollama/show", 200, "show POST", ""},
      {"PUT", "/metrics", 200, "metrics PUT", ""},
      {"GET", "/dashboard", 200, "dashboard GET", ""},
      {"HEAD", "/dashboard/data", 200, "data HEAD", ""},
      {"POST", "/dashboard", 405, "", "GET,HEAD"},
      {"GET", "/dashboard/", 404, "", ""},
      {"DELETE", "/ollama/tags", 405, "", "GET,HEAD"},
      {"POST", "/ollama/ps", 405, "", "GET,HEAD"},
      {"GET", "/ollama/show", 405, "", "POST"},
      {"HEAD", "/ollama/show", 405, "", "POST"},
      {"get", "/ollama/ps", 405, "", "GET,HEAD"},  // methods are case-sensitive
      {"GET", "/v1/models/", 404, "", ""},
      {"GET", "/v1/model", 404, "", ""},
      {"GET", "/health/x", 404, "", ""},
      {"GET", "/", 404, "", ""},
      {"GET", "/HEALTH", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    calls_.clear();
    const auto response = route(c.method, c.path);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(calls_, std::string(c.handler).empty() ? std::vector<std::string>{}
                                                     : std::vector<std::string>{c.handler});
    EXPECT_EQ(header_or_empty(response.headers, "allow"), c.allow);
    if (c.status != 200) {
      EXPECT_EQ(std::get<std::string>(response.body), "");
    }
    EXPECT_EQ(header_or_empty(response.headers, "access-control-allow-origin"), "*");
  }
}

TEST_F(RouterTest, OptionsIsAnsweredByTheCorsPolicyOnEveryPath) {
  for (const char* path : {"/stats", "/v1/chat/completions", "/ollama/show", "/unknown"}) {
    SCOPED_TRACE(path);
    const auto response = route("OPTIONS", path);
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(std::get<std::string>(response.body), "");
    EXPECT_EQ(header_or_empty(response.headers, "access-control-allow-methods"),
              "GET,POST,OPTIONS");
    EXPECT_EQ(header_or_empty(response.headers, "access-control-allow-headers"), "*");
    EXPECT_EQ(header_or_empty(response.headers, "access-control-allow-origin"), "*");
    EXPECT_EQ(header_or_empty(response.headers, "vary"),
              "origin, access-control-request-method, access-control-request-headers");
  }
}

TEST_F(RouterTest, HandlerAnswersKeepTheirHeadersAndGainCors) {
  const auto response = route("GET", "/health");
  std::vector<std::string> vary;
  for (const auto& h : response.headers) {
    if (h.name == "vary") vary.push_back(h.value);
  }
  EXPECT_EQ(vary, (std::vector<std::string>{
                      "accept-encoding",
                      "origin, access-control-request-method, access-control-request-headers"}));
  EXPECT_EQ(header_or_empty(response.headers, "access-control-allow-methods"), "");
}

TEST_F(RouterTest, OverlongBodyIs413OnlyForRoutesThatReadIt) {
  for (const auto& [method, path] :
       {std::pair{"POST", "/v1/chat/completions"}, std::pair{"GET", "/v1/chat/completions"},
        std::pair{"POST", "/ollama/show"}}) {
    SCOPED_TRACE(path);
    calls_.clear();
    const auto response = route(method, path, /*body_too_large=*/true);
    EXPECT_EQ(response.status, 413u);
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(std::get<std::string>(response.body),
              "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(header_or_empty(response.headers, "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header_or_empty(response.headers, "access-control-allow-origin"), "*");
  }
  EXPECT_EQ(route("POST", "/health", true).status, 200u);
  // The method filter comes first: a refused method is 405 whatever the body.
  EXPECT_EQ(route("GET", "/ollama/show", true).status, 405u);
  // Each 413 reaches the refusal hook with the worker that served it, and nothing else does.
  EXPECT_EQ(refusals_, (std::vector<std::string>{"1 413", "1 413", "1 413"}));
}

}  // namespace
}  // namespace tollgard::server
