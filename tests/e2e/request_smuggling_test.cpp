// Requests whose Transfer-Encoding leaves the length of their body uncertain, each carrying a
// complete second chat request where its body would be. A server that guessed the body empty
// would answer the first request, keep the connection and forward the second one upstream.
// The gateway refuses the first (400, or 501 for a coding it does not decode), closes the
// connection and forwards nothing.
#include <gtest/gtest.h>

#include "support/gateway.hpp"
#include "support/http1_client.hpp"
#include "support/model_server.hpp"

namespace tollgard::test {
namespace {

const std::string kPath = "/v1/chat/completions";

// A whole chat request for the remote upstream, as a smuggler would hide it.
std::string smuggled_request() {
  const std::string body = chat_body("gpt-4o", "smuggled");
  return "POST " + kPath +
         " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The hidden request as the body of a chunked message.
std::string as_one_chunk(const std::string& bytes) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + bytes + "\r\n0\r\n\r\n";
}

struct SmugglingCase {
  const char* name;
  std::string head;   // request line and fields, without the blank line
  bool chunked_body;  // the hidden request goes in chunked framing, else as it is
  unsigned status;
};

const std::string kChatHead = "POST " + kPath + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";

const SmugglingCase kCases[] = {
    {"Identity", kChatHead + "transfer-encoding: identity\r\n", false, 400},
    {"Gzip", kChatHead + "transfer-encoding: gzip\r\n", false, 400},
    {"NotQuiteChunked", kChatHead + "transfer-encoding: xchunked\r\n", false, 400},
    {"ChunkedThenIdentity", kChatHead + "transfer-encoding: chunked, identity\r\n", true, 400},
    {"ChunkedInOneFieldIdentityInAnother",
     kChatHead + "transfer-encoding: chunked\r\ntransfer-encoding: identity\r\n", true, 400},
    {"ChunkedTwice", kChatHead + "transfer-encoding: chunked, chunked\r\n", true, 400},
    {"EmptyValue", kChatHead + "transfer-encoding: \r\n", false, 400},
    {"IdentityWithZeroLength", kChatHead + "transfer-encoding: identity\r\ncontent-length: 0\r\n",
     false, 400},
    {"IdentityOnGet", "GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\ntransfer-encoding: identity\r\n",
     false, 400},
    {"ChunkedFromHttp10",
     "POST " + kPath + " HTTP/1.0\r\nhost: 127.0.0.1\r\ntransfer-encoding: chunked\r\n", true, 400},
    {"GzipThenChunked", kChatHead + "transfer-encoding: gzip, chunked\r\n", true, 501},
};

class RequestSmuggling : public ::testing::TestWithParam<SmugglingCase> {};

TEST_P(RequestSmuggling, IsRefusedTheConnectionClosedAndNothingForwarded) {
  const SmugglingCase& c = GetParam();
  ModelServers servers;
  servers.remote.set_default(kPath, Reply::chat_completion("ok", "gpt-4o"));
  Gateway gw(servers.config());

  Http1Connection client(gw.port());
  const std::string hidden = smuggled_request();
  client.send(c.head + "\r\n" + (c.chunked_body ? as_one_chunk(hidden) : hidden));
  const auto answer = client.read_response();
  EXPECT_EQ(answer.status, c.status);
  EXPECT_TRUE(client.closed_by_server()) << "no second answer, and the connection ends";

  // The hidden request, sent on its own, does reach the upstream: the count below would see it.
  EXPECT_EQ(gw.chat(chat_body("gpt-4o", "in the open")).status, 200u);
  const auto received = servers.remote.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(received[0].body.find("in the open"), std::string::npos);
  EXPECT_TRUE(servers.local.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, RequestSmuggling, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tollgard::test
