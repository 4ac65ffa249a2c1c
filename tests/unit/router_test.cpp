#include "server/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// The ten routes over placeholders that record which one ran.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() { admit({}); }

  // Rebuilds the router with the given admission lists.
  void admit(Admission admission) {
    const auto placeholder = [this](std::string name) {
      return [this, name](net::Request request) -> net::awaitable<net::Response> {
        calls_.push_back(name + " " + request.method);
        net::Response response;
        response.headers.push_back({"vary", "accept-encoding"});
        response.body = name;
        co_return response;
      };
    };
    const auto refused = [this](std::size_t worker, metrics::Refusal reason, unsigned status) {
      refusals_.push_back(std::to_string(worker) + " " + std::string(metrics::to_string(reason)) +
                          " " + std::to_string(status));
    };
    router_ =
        make_router(RouteHandlers{placeholder("chat"), placeholder("models"), placeholder("health"),
                                  placeholder("stats"), placeholder("ps"), placeholder("tags"),
                                  placeholder("show"), placeholder("metrics"),
                                  placeholder("dashboard"), placeholder("data"), refused},
                    std::move(admission));
  }

  net::Response route(std::string method, std::string path, bool body_too_large = false,
                      net::Headers headers = {}) {
    net::Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.body_too_large = body_too_large;
    request.headers = std::move(headers);
    request.worker = 1;
    boost::asio::io_context context;
    auto answer =
        boost::asio::co_spawn(context, router_.route(std::move(request)), boost::asio::use_future);
    context.run();
    return answer.get();
  }

  Router router_;
  std::vector<std::string> calls_;
  std::vector<std::string> refusals_;  // "worker reason status", as the router reported them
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
  EXPECT_EQ(refusals_, (std::vector<std::string>{"1 body_too_large 413", "1 body_too_large 413",
                                                 "1 body_too_large 413"}));
}

// With server.allowed_hosts set, the Host (one per field, every field) decides before anything
// else: an entry without a port admits any port, one with a port only that port.
TEST_F(RouterTest, HostsOutsideTheAllowedListAreMisdirected) {
  admit({Admission{{{"localhost", "127.0.0.1:8080", "[::1]"}}, std::nullopt}});
  const struct {
    net::Headers headers;
    bool admitted;
  } cases[] = {
      {{{"host", "localhost"}}, true},
      {{{"host", "localhost:9999"}}, true},
      {{{"host", "LOCALHOST:1"}}, true},
      {{{"host", "127.0.0.1:8080"}}, true},
      {{{"host", "[::1]:8080"}}, true},
      {{{"host", "[0:0:0:0:0:0:0:1]"}}, true},
      {{{"host", "127.0.0.1:8081"}}, false},
      {{{"host", "127.0.0.1"}}, false},
      {{{"host", "::1"}}, false},
      {{{"host", "evil.example"}}, false},
      {{{"host", "localhost.evil.example"}}, false},
      {{{"host", "localhost."}}, false},
      {{{"host", ""}}, false},
      {{{"host", "localhost"}, {"host", "evil.example"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    const std::string name = c.headers.empty() ? "no host" : c.headers.back().value;
    SCOPED_TRACE(name);
    for (const char* method : {"GET", "OPTIONS"}) {
      SCOPED_TRACE(method);
      calls_.clear();
      refusals_.clear();
      const auto response = route(method, "/health", false, c.headers);
      if (c.admitted) {
        EXPECT_EQ(response.status, 200u);
        EXPECT_TRUE(refusals_.empty());
        continue;
      }
      EXPECT_EQ(response.status, 421u);
      EXPECT_TRUE(calls_.empty());
      EXPECT_EQ(refusals_, std::vector<std::string>{"1 host_not_allowed 421"});
      EXPECT_EQ(header_or_empty(response.headers, "content-type"), "application/json");
      EXPECT_EQ(std::get<std::string>(response.body),
                R"({"error":{"code":"HOST_NOT_ALLOWED","message":"Host not allowed: )" +
                    (c.headers.empty() ? std::string() : c.headers.back().value) + R"("}})");
    }
  }
}

// With server.allowed_origins set, a listed origin is named in the answer (never "*"), any
// other is refused on every path and method, preflight included, and a request without an
// origin is served without "access-control-allow-origin".
TEST_F(RouterTest, OriginsOutsideTheAllowedListAreForbidden) {
  admit({Admission{std::nullopt, {{"http://localhost:3000", "https://app.example"}}}});
  const struct {
    net::Headers headers;
    const char* allow_origin;  // nullptr: refused with 403
  } cases[] = {
      {{}, ""},
      {{{"origin", "http://localhost:3000"}}, "http://localhost:3000"},
      {{{"origin", "HTTP://LocalHost:3000"}}, "HTTP://LocalHost:3000"},
      {{{"origin", "https://app.example"}}, "https://app.example"},
      {{{"origin", "http://localhost:3001"}}, nullptr},
      {{{"origin", "https://localhost:3000"}}, nullptr},
      {{{"origin", "http://localhost:3000/"}}, nullptr},
      {{{"origin", "https://app.example:443"}}, nullptr},
      {{{"origin", "null"}}, nullptr},
      {{{"origin", ""}}, nullptr},
      {{{"origin", "http://localhost:3000"}, {"origin", "http://evil.example"}}, nullptr},
  };
  for (const auto& c : cases) {
    const std::string name = c.headers.empty() ? "no origin" : c.headers.back().value;
    SCOPED_TRACE(name);
    for (const auto& [method, path] :
         {std::pair{"POST", "/v1/chat/completions"}, std::pair{"GET", "/unknown"},
          std::pair{"OPTIONS", "/v1/chat/completions"}}) {
      SCOPED_TRACE(method);
      calls_.clear();
      refusals_.clear();
      const auto response = route(method, path, false, c.headers);
      EXPECT_TRUE(std::any_of(response.headers.begin(), response.headers.end(), [](const auto& h) {
        return h.name == "vary" &&
               h.value == "origin, access-control-request-method, access-control-request-headers";
      }));
      if (c.allow_origin == nullptr) {
        EXPECT_EQ(response.status, 403u);
        EXPECT_TRUE(calls_.empty());
        EXPECT_EQ(refusals_, std::vector<std::string>{"1 origin_not_allowed 403"});
        EXPECT_FALSE(net::find_header(response.headers, "access-control-allow-origin"));
        EXPECT_EQ(std::get<std::string>(response.body),
                  R"({"error":{"code":"ORIGIN_NOT_ALLOWED","message":"Origin not allowed: )" +
                      c.headers.back().value + R"("}})");
        continue;
      }
      EXPECT_NE(response.status, 403u);
      EXPECT_TRUE(refusals_.empty());
      EXPECT_EQ(header_or_empty(response.headers, "access-control-allow-origin"), c.allow_origin);
      if (std::string_view(method) == "OPTIONS") {
        EXPECT_EQ(response.status, 200u);
        EXPECT_EQ(header_or_empty(response.headers, "access-control-allow-methods"),
                  "GET,POST,OPTIONS");
      }
    }
  }
}

}  // namespace
}  // namespace tollgard::server
