// HTTPS upstreams against a real TLS listener (support/tls_front.hpp) with certificates from a
// throw-away authority made for the suite: which bundle verifies an upstream (server.ca_file,
// an upstream's own ca_file, else the system store), what the client is told when verification
// fails (a 502 naming the failure; the request never reaches the upstream in any other way), a
// local model server whose certificate is refused (the usual fallback to remote), and how
// connections and TLS sessions are kept across requests.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "support/gateway.hpp"
#include "support/gateway_process.hpp"
#include "support/http1_client.hpp"
#include "support/http_client_for_tests.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/model_server.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/tls_front.hpp"

namespace tollgard::test {
namespace {

const std::string kPath = "/v1/chat/completions";
// Not classified as an intent that may stay local: goes to the remote upstream.
constexpr std::string_view kRemoteText = "hello";
// Classified META with confidence 0.90: fast routing sends it to the local model.
constexpr std::string_view kLocalText = "who are you";

constexpr std::string_view kUntrusted =
    "SSL certificate problem: unable to get local issuer certificate";

class UpstreamTls : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<TestPki>();
    trusted_ = pki_->authority("trusted-authority");
    other_ = pki_->authority("other-authority");
    upstream_ = pki_->server("upstream", trusted_, "IP:127.0.0.1");
    elsewhere_ = pki_->server("elsewhere", trusted_, "DNS:elsewhere.test");
    not_a_bundle_ = pki_->dir().write("not-a-bundle.pem", "this is not PEM\n");
  }
  static void TearDownTestSuite() { pki_.reset(); }

  static std::string path(const TlsIdentity& identity) { return identity.certificate.string(); }
  static config::PositionedText bundle(const std::string& file) { return {file, {}}; }

  // The answer's body when the remote upstream at `base` could not be verified.
  static std::string refused(const std::string& base, std::string_view detail) {
    return R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call )"
           "upstream: error sending request for url (" +
           base + kPath + "): TLS certificate verification failed: " + std::string(detail) + "\"}}";
  }

  // Whole answers for whole requests, event streams for streamed ones.
  static Reply answer_in_kind(const RecordedRequest& request) {
    if (request.body.find("\"stream\":true") != std::string::npos) {
      return Reply::event_stream(chat_stream_events({"over", " tls"}, "gpt-4o", Usage{5, 2}));
    }
    return Reply::chat_completion("over tls", "gpt-4o", Usage{5, 2});
  }

  static inline std::unique_ptr<TestPki> pki_;
  static inline TlsIdentity trusted_;
  static inline TlsIdentity other_;
  static inline TlsIdentity upstream_;
  static inline TlsIdentity elsewhere_;
  static inline std::filesystem::path not_a_bundle_;
};

// Each case is played as a whole answer and as a stream. With a bundle that trusts the
// certificate the answer is relayed; otherwise the client gets a 502 naming the failure, and
// no request reaches the plain server behind the TLS listener.
TEST_F(UpstreamTls, TheBundleInForceDecidesWhetherTheUpstreamIsTrusted) {
  struct Case {
    const char* name;
    std::optional<std::string> server_ca;
    // Set: the model is served by an `upstreams` entry with this ca_file (nullopt inside: the
    // entry names none); unset: by the default upstream.
    std::optional<std::optional<std::string>> entry_ca;
    const TlsIdentity* certificate;
    std::string detail;  // "" when trusted
  };
  const Case cases[] = {
      {"server bundle names the authority", path(trusted_), {}, &upstream_, ""},
      {"entry's own bundle names it", path(other_), std::optional(path(trusted_)), &upstream_, ""},
      {"entry without a bundle takes the server's", path(trusted_), std::optional<std::string>(),
       &upstream_, ""},
      {"entry's own bundle overrides a trusting server bundle", path(trusted_),
       std::optional(path(other_)), &upstream_, std::string(kUntrusted)},
      {"no bundle: the system store", {}, {}, &upstream_, std::string(kUntrusted)},
      {"server bundle of another authority", path(other_), {}, &upstream_, std::string(kUntrusted)},
      {"certificate for another host name",
       path(trusted_),
       {},
       &elsewhere_,
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"bundle that holds no certificate",
       not_a_bundle_.string(),
       {},
       &upstream_,
       "error setting certificate file: " + not_a_bundle_.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelServers s;
    s.remote.set_default(kPath, answer_in_kind);
    TlsFront front(s.remote.port(), *c.certificate);
    config::Config config = s.config();
    config.server.upstream_url = front.base_url() + "/v1";
    if (c.server_ca) config.server.ca_file = bundle(*c.server_ca);
    if (c.entry_ca) {
      config::UpstreamConfig entry;
      entry.name = "tls";
      entry.url = front.base_url() + "/v1";
      entry.models = {"gpt-4o"};
      if (*c.entry_ca) entry.ca_file = bundle(**c.entry_ca);
      config.upstreams.push_back(entry);
      // The default upstream is the plain server with nothing scripted on its path (404, and
      // recorded): only the entry can give the answer expected.
      config.server.upstream_url = s.remote.base_url() + "/unused";
    }
    Gateway gw(config);

    const Http1Response whole = gw.chat(chat_body("gpt-4o", kRemoteText));
    const Http1Response streamed = gw.chat(chat_body("gpt-4o", kRemoteText, true));
    if (c.detail.empty()) {
      EXPECT_EQ(whole.status, 200u);
      EXPECT_EQ(whole.body, chat_completion_body("over tls", "gpt-4o", Usage{5, 2}));
      EXPECT_EQ(streamed.status, 200u);
      EXPECT_TRUE(streamed.complete);
      EXPECT_EQ(streamed.body, join(chat_stream_events({"over", " tls"}, "gpt-4o", Usage{5, 2})));
      EXPECT_EQ(s.remote.requests().size(), 2u);
      continue;
    }
    for (const Http1Response* answer : {&whole, &streamed}) {
      EXPECT_EQ(answer->status, 502u);
      EXPECT_EQ(answer->body, refused(front.base_url(), c.detail));
    }
    EXPECT_TRUE(s.remote.requests().empty());
    EXPECT_TRUE(s.local.requests().empty());
  }
}

// A local model server whose certificate is refused cannot be reached: the request falls back
// to the remote upstream as it does when the local server refuses the connection. With the
// authority in server.ca_file, the local server itself answers.
TEST_F(UpstreamTls, ALocalServerThatFailsVerificationFallsBackToRemote) {
  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "refused");
    ModelServers s;
    s.local.set_default(kPath, Reply::chat_completion("from local", "local-model"));
    s.remote.set_default(kPath, Reply::chat_completion("from remote", "gpt-4o"));
    TlsFront front(s.local.port(), upstream_);
    config::Config config = s.config();
    config.llm.endpoint = front.base_url() + kPath;
    if (trusted) config.server.ca_file = bundle(path(trusted_));
    Gateway gw(config);
    LogCapture logs;

    for (const bool stream : {false, true}) {
      const Http1Response answer = gw.chat(chat_body("gpt-4o", kLocalText, stream));
      EXPECT_EQ(answer.status, 200u);
      EXPECT_NE(answer.body.find(trusted ? "from local" : "from remote"), std::string::npos)
          << answer.body;
    }
    EXPECT_EQ(s.local.requests().size(), trusted ? 2u : 0u);
    EXPECT_EQ(s.remote.requests().size(), trusted ? 0u : 2u);
    EXPECT_EQ(logs.contains(std::string("TLS certificate verification failed: ") +
                            std::string(kUntrusted)),
              !trusted);
  }
}

// Requests in turn on one client connection run on one worker, whose pool keeps the upstream
// connection: one TCP connection and one handshake for all of them, whole answers and streams.
TEST_F(UpstreamTls, SequentialRequestsShareOneConnectionAndHandshake) {
  ModelServers s;
  s.remote.set_default(kPath, answer_in_kind);
  TlsFront front(s.remote.port(), upstream_);
  config::Config config = s.config();
  config.server.upstream_url = front.base_url() + "/v1";
  config.server.ca_file = bundle(path(trusted_));
  Gateway gw(config);

  constexpr int kRequests = 6;
  Http1Connection client(gw.port());
  for (int i = 0; i < kRequests; ++i) {
    client.send(Gateway::request_bytes("POST", kPath, {{"content-type", "application/json"}},
                                       chat_body("gpt-4o", kRemoteText, i % 2 == 1)));
    const Http1Response answer = client.read_response();
    ASSERT_EQ(answer.status, 200u) << answer.body;
  }
  EXPECT_EQ(s.remote.requests().size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(front.connections(), 1u);
  EXPECT_EQ(front.handshakes(), 1u);
}

// An upstream that closes each connection after its answer costs a new connection per request;
// the worker's TLS sessions are kept, so every handshake after the first resumes one.
TEST_F(UpstreamTls, NewConnectionsResumeTheWorkersTlsSession) {
  ModelServers s;
  s.remote.set_default(kPath,
                       Reply::chat_completion("ok", "gpt-4o").with_header("connection", "close"));
  TlsFront front(s.remote.port(), upstream_);
  config::Config config = s.config();
  config.server.upstream_url = front.base_url() + "/v1";
  config.server.ca_file = bundle(path(trusted_));
  Gateway gw(config);

  constexpr std::size_t kRequests = 4;
  Http1Connection client(gw.port());
  for (std::size_t i = 0; i < kRequests; ++i) {
    client.send(Gateway::request_bytes("POST", kPath, {{"content-type", "application/json"}},
                                       chat_body("gpt-4o", kRemoteText)));
    ASSERT_EQ(client.read_response().status, 200u);
  }
  EXPECT_EQ(front.connections(), kRequests);
  EXPECT_EQ(front.handshakes(), kRequests);
  EXPECT_EQ(front.resumed_handshakes(), kRequests - 1);
}

// A resumed handshake verifies no certificate, so a session is resumed only under the bundle
// that verified it: two upstreams entries naming the same server through two bundle files each
// make their own first handshake, and each resumes only its own session afterwards.
TEST_F(UpstreamTls, ASessionIsResumedOnlyUnderTheBundleThatVerifiedIt) {
  ModelServers s;
  s.remote.set_default(kPath,
                       Reply::chat_completion("ok", "gpt-4o").with_header("connection", "close"));
  TlsFront front(s.remote.port(), upstream_);
  TempDir dir;
  const std::string authority = pki_->dir().read("trusted-authority.pem");
  config::Config config = s.config();
  for (const char* name : {"first", "second"}) {
    config::UpstreamConfig entry;
    entry.name = name;
    entry.url = front.base_url() + "/v1";
    entry.models = {std::string("model-") + name};
    entry.ca_file = bundle(dir.write(std::string(name) + ".pem", authority).string());
    config.upstreams.push_back(entry);
  }
  Gateway gw(config);

  Http1Connection client(gw.port());
  std::vector<std::size_t> resumed;
  for (const char* model : {"model-first", "model-second", "model-first", "model-second"}) {
    client.send(Gateway::request_bytes("POST", kPath, {{"content-type", "application/json"}},
                                       chat_body(model, kRemoteText)));
    ASSERT_EQ(client.read_response().status, 200u);
    resumed.push_back(front.resumed_handshakes());
  }
  EXPECT_EQ(front.handshakes(), 4u);
  EXPECT_EQ(resumed, (std::vector<std::size_t>{0, 0, 1, 2}));
}

// The client over TLS reads every framing of an answer as over plain TCP, whether the upstream
// ends a connection with a TLS close_notify or with a bare close: an answer that ends with its
// connection is whole either way, one cut short of its declared length is a body error, and a
// large answer arrives whole across many TLS records.
TEST_F(UpstreamTls, AnswersOfEveryFramingArriveWholeOverTls) {
  struct Case {
    const char* name;
    std::string answer;
    std::string expected;  // the body, or the start of the error's chain
  };
  const std::string large(1 << 20, 'x');
  const Case cases[] = {
      {"content length", test::http_response(200, "whole body"), "whole body"},
      {"ends with the connection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nwhole body",
       "whole body"},
      {"cut short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nwhole body",
       "body failed: error reading response body for url"},
      {"a large answer", test::http_response(200, large), large},
  };
  for (const TlsFront::Ending ending : {TlsFront::Ending::close_notify, TlsFront::Ending::abrupt}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (ending == TlsFront::Ending::abrupt ? ", bare close" : ", close_notify"));
      test::LoopbackServer backend([&](test::LoopbackConnection& connection) {
        if (connection.read_request() && connection.write(c.answer)) connection.finish();
        connection.wait_closed();
      });
      TlsFront front(backend.port(), upstream_, ending);
      net::ClientOptions options;
      options.ca_file = path(trusted_);
      auto client = test::make_http_client(options);
      boost::asio::io_context context;

      net::OutboundRequest request{"GET", front.base_url() + "/v1/models", {}, ""};
      auto sent = test::run_to_result(context, client->send(std::move(request)));
      ASSERT_TRUE(sent) << error::error_chain(sent.error());
      auto body = test::run_to_result(context, sent->body.read_all());
      const std::string got = body ? *body : "body failed: " + error::error_chain(body.error());
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got.substr(0, 200);
      EXPECT_EQ(got.size() == c.expected.size(), static_cast<bool>(body));
    }
  }
}

// Through the real binary: the bundle is read for each new connection, so rewriting it takes
// effect without a reload, on every worker; a reload to a bundle that cannot be read is refused
// with the key and its position, and the running configuration stays; a reload to another
// bundle applies to the next request, which does not reuse a connection verified with the old one.
TEST_F(UpstreamTls, TheBundleIsReadForEachNewConnectionAndCheckedOnReload) {
  ModelServer upstream;
  upstream.set_default(kPath, Reply::chat_completion("ok", "gpt-4o"));
  TlsFront front(upstream.port(), upstream_);
  const auto config_text = [&](const std::string& ca_file) {
    return "server:\n  bind: \"127.0.0.1:0\"\n  upstream_url: \"" + front.base_url() +
           "/v1\"\n  ca_file: \"" + ca_file + "\"\nrouting:\n  fast_local_intents: []\n";
  };
  // Each on a new client connection: the gateway hands connections to its workers in turn, so a
  // few requests reach every worker.
  const auto statuses = [](std::uint16_t port, int count) {
    std::vector<unsigned> out;
    for (int i = 0; i < count; ++i) {
      out.push_back(
          http1_exchange(port, http1_request("POST", kPath, {{"content-type", "application/json"}},
                                             chat_body("gpt-4o", kRemoteText)))
              .status);
    }
    return out;
  };
  using Statuses = std::vector<unsigned>;
  TempDir dir;
  const auto bundle_file = dir.write("bundle.pem", pki_->dir().read("other-authority.pem"));
  GatewayProcess gateway(config_text(bundle_file.string()));
  EXPECT_EQ(statuses(gateway.port(), 4), (Statuses{502, 502, 502, 502}));

  dir.write("bundle.pem", pki_->dir().read("trusted-authority.pem"));
  EXPECT_EQ(statuses(gateway.port(), 4), (Statuses{200, 200, 200, 200}));

  const std::string missing = (dir / "missing.pem").string();
  gateway.write_config(config_text(missing));
  gateway.signal(SIGHUP);
  ASSERT_TRUE(gateway.wait_for_out(
      "Configuration reload from \"tollgard.yaml\" failed, the running configuration stays: "
      "Invalid configuration: server.ca_file: cannot read \"" +
      missing + "\": No such file or directory (os error 2) at line 4 column 12\n"))
      << gateway.process().out();
  EXPECT_EQ(statuses(gateway.port(), 1), Statuses{200});

  gateway.write_config(config_text(path(other_)));
  gateway.signal(SIGHUP);
  ASSERT_TRUE(gateway.wait_for_out("Configuration reloaded from: \"tollgard.yaml\"\n"))
      << gateway.process().out();
  const Http1Response refused_answer = http1_exchange(
      gateway.port(), http1_request("POST", kPath, {{"content-type", "application/json"}},
                                    chat_body("gpt-4o", kRemoteText)));
  EXPECT_EQ(refused_answer.status, 502u);
  EXPECT_EQ(refused_answer.body, refused(front.base_url(), kUntrusted));
  EXPECT_EQ(upstream.requests().size(), 5u);
}

}  // namespace
}  // namespace tollgard::test
