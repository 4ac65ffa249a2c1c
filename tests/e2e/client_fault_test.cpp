// Clients that misbehave in front of the real gateway: slow head senders, readers that never
// read, clients that leave mid-stream, thousands of connections, the connection limit, large
// bodies in parallel and invalid HTTP/2. For each: the gateway keeps serving others, answers
// what it can, and lets go of every connection (checked with the server's own count and with
// the process's open files).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "server/stats/stats.hpp"
#include "support/gateway.hpp"
#include "support/h2_client.hpp"
#include "support/h2_frames.hpp"
#include "support/http1_client.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/loopback_socket.hpp"
#include "support/model_server.hpp"
#include "support/test_bodies.hpp"
#include "support/waitable_count.hpp"

namespace tollgard::test {
namespace {

using namespace std::chrono_literals;

const std::string kPath = "/v1/chat/completions";

// The open files by number and target, for a failure message.
std::string describe_files() {
  std::string out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += entry.path().filename().string() + "->" +
           std::filesystem::read_symlink(entry.path(), ec).string() + " ";
  }
  return out;
}

std::size_t open_files() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// A plain client socket for byte-level misbehaviour, with reads bounded in time.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(connect_loopback(port)) {}
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False once the server has closed the connection.
  bool send(std::string_view bytes) { return send_all(fd_, bytes); }

  // Whether bytes (or the end of the stream) arrive within `wait`.
  bool readable_within(std::chrono::milliseconds wait) {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(wait.count())) > 0;
  }

  // Appends what arrives within `wait` to `received`; false at the end of the stream.
  bool read_some(std::string& received, std::chrono::milliseconds wait = 20s) {
    if (!readable_within(wait)) throw std::runtime_error("nothing arrived in time");
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------------------------------------
// HTTP/2 frames written and read by hand, for clients that break the protocol.

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;

  std::uint32_t error_code() const {  // of RST_STREAM (offset 0) or GOAWAY (offset 4)
    const std::size_t at = type == kGoaway ? 4 : 0;
    if (payload.size() < at + 4) return 0;
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < 4; ++i)
      code = (code << 8) | static_cast<unsigned char>(payload[at + i]);
    return code;
  }
};

// Reads frames from a raw HTTP/2 connection as they come.
class FrameReader {
 public:
  explicit FrameReader(RawClient& client) : client_(client) {}

  // The next frame; absent once the server closed the connection.
  std::optional<Frame> next() {
    while (buffer_.size() < 9 || buffer_.size() < 9 + length()) {
      if (!client_.read_some(buffer_)) return std::nullopt;
    }
    Frame f;
    f.type = static_cast<std::uint8_t>(buffer_[3]);
    f.flags = static_cast<std::uint8_t>(buffer_[4]);
    for (std::size_t i = 5; i < 9; ++i)
      f.stream = (f.stream << 8) | static_cast<unsigned char>(buffer_[i]);
    f.stream &= 0x7fffffff;
    f.payload = buffer_.substr(9, length());
    buffer_.erase(0, 9 + length());
    return f;
  }

  // Frames until one matches; absent when the connection closed first.
  std::optional<Frame> until(const std::function<bool(const Frame&)>& wanted) {
    while (auto f = next()) {
      if (wanted(*f)) return f;
    }
    return std::nullopt;
  }

 private:
  std::size_t length() const {
    return (static_cast<std::size_t>(static_cast<unsigned char>(buffer_[0])) << 16) |
           (static_cast<std::size_t>(static_cast<unsigned char>(buffer_[1])) << 8) |
           static_cast<unsigned char>(buffer_[2]);
  }

  RawClient& client_;
  std::string buffer_;
};

bool ends_stream(const Frame& f, std::uint32_t stream) {
  return f.stream == stream && (f.type == kData || f.type == kHeaders) &&
         (f.flags & kEndStream) != 0;
}

// ---------------------------------------------------------------------------------------------

TEST(ClientFault, SlowHeadSenderIsCutOffAtTheHeadDeadlineWhileOthersAreServed) {
  ModelServer local, remote;
  net::ServerOptions options;
  options.header_timeout = 500ms;
  Gateway gw(gateway_config(local.base_url(), remote.base_url()), options);

  // One byte every 100 ms: each byte is prompt, yet the whole head would take seconds.
  const std::string head = "GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\nuser-agent: slow\r\n\r\n";
  RawClient slow(gw.port());
  std::size_t sent = 0;
  bool closed = false;
  while (sent < head.size() && !closed) {
    if (!slow.send(head.substr(sent, 1))) break;
    ++sent;
    if (slow.readable_within(100ms)) {
      std::string rest;
      closed = !slow.read_some(rest);
      EXPECT_EQ(rest, "") << "no answer to a head that never arrived";
    }
    if (sent == 5) {
      EXPECT_EQ(gw.request("GET", "/health").status, 200u) << "others are served meanwhile";
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(sent, head.size()) << "the connection outlived the head deadline";
  EXPECT_TRUE(eventually([&] { return gw.open_connections() == 0; }));
}

TEST(ClientFault, Http2RequestsThatNeverCompleteAreResetAtTheirDeadline) {
  ModelServer local, remote;
  net::ServerOptions options;
  options.header_timeout = 300ms;
  options.body_timeout = 300ms;
  Gateway gw(gateway_config(local.base_url(), remote.base_url()), options);
  struct Case {
    const char* name;
    std::uint8_t flags;
  };
  // A head whose CONTINUATION never comes; a whole head whose body never comes.
  const Case cases[] = {{"head", 0}, {"body", kEndHeaders}};
  for (const auto& c : cases) {
    RawClient client(gw.port());
    ASSERT_TRUE(client.send(std::string(kPreface) + frame(kSettings, 0, 0, "") +
                            get_health_headers(1, c.flags)));
    FrameReader frames(client);
    const auto reset = frames.until([](const Frame& f) { return f.type == kRstStream; });
    ASSERT_TRUE(reset) << c.name;
    EXPECT_EQ(reset->stream, 1u) << c.name;
    EXPECT_EQ(reset->error_code(), 8u) << c.name << ": CANCEL";
    if ((c.flags & kEndHeaders) != 0) {
      ASSERT_TRUE(client.send(get_health_headers(3, kEndHeaders | kEndStream)));
      EXPECT_TRUE(frames.until([](const Frame& f) { return ends_stream(f, 3); }))
          << "the connection goes on";
    }
  }
  EXPECT_EQ(gw.request("GET", "/health").status, 200u);
}

// An upstream that writes a long event stream as fast as the gateway takes it, counting what it
// managed to write.
class FloodingUpstream {
 public:
  static constexpr std::size_t kEventSize = 16 * 1024;
  static constexpr std::size_t kEvents = 8192;  // 128 MiB if nothing held it back

  FloodingUpstream()
      : server_([this](LoopbackConnection& connection) {
          if (!connection.read_request()) return;
          const std::string event =
              "data: {\"p\":\"" + std::string(kEventSize - 16, 'x') + "\"}\n\n";
          if (!connection.write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                                "content-length: " +
                                std::to_string(event.size() * kEvents) + "\r\n\r\n")) {
            return;
          }
          for (std::size_t i = 0; i < kEvents; ++i) {
            if (!connection.write(event)) break;
            written_ += event.size();
          }
          connection.wait_closed();
          released_.add();
        }) {}

  std::string base_url() const { return server_.url(""); }
  std::uint64_t written() const { return written_.load(); }
  // Waits until the gateway lets go of the upstream connection.
  bool wait_released() const {
    return released_.wait_until([](std::size_t n) { return n > 0; });
  }

 private:
  std::atomic<std::uint64_t> written_{0};
  WaitableCount released_;
  LoopbackServer server_;
};

// What may sit between an upstream and a client that stopped reading when the gateway holds
// only about one chunk: the upstream's and the gateway's send buffers (each at most the
// kernel's tcp_wmem maximum) and, with room to spare, the gateway's receive buffer, which
// grows only while the gateway reads.
std::uint64_t bytes_in_flight_bound() {
  std::ifstream tcp_wmem("/proc/sys/net/ipv4/tcp_wmem");
  std::uint64_t minimum = 0, initial = 0, maximum = 4u << 20;
  tcp_wmem >> minimum >> initial >> maximum;
  return 2 * maximum + (8u << 20);
}

TEST(ClientFault, ClientThatNeverReadsHoldsTheUpstreamBackInsteadOfFillingMemory) {
  ModelServer local;
  FloodingUpstream upstream;
  auto config = gateway_config(local.base_url(), upstream.base_url());
  config.server.upstream_timeout_secs = 120;
  Gateway gw(config);
  LogCapture logs;
  {
    Http1Connection client(gw.port(), /*receive_buffer=*/16 * 1024);
    client.send(Gateway::request_bytes("POST", kPath, {{"content-type", "application/json"}},
                                       chat_body("gpt-4o", "hello", true)));
    ASSERT_EQ(client.read_head().status, 200u);
    // The client reads no further. The upstream must come to a stop long before its end:
    // what it wrote sits in socket buffers and one chunk in the gateway, nowhere else.
    std::uint64_t seen = 0;
    ASSERT_TRUE(eventually([&] {
      const auto now = upstream.written();
      const bool settled = now > 0 && now == seen;
      seen = now;
      if (!settled) std::this_thread::sleep_for(300ms);
      return settled;
    }));
    RecordProperty("upstream_bytes_written", std::to_string(upstream.written()));
    EXPECT_LT(upstream.written(), bytes_in_flight_bound())
        << "the gateway kept pulling from the upstream";
    EXPECT_EQ(gw.request("GET", "/health").status, 200u) << "others are served meanwhile";
  }  // the client leaves mid-stream
  EXPECT_TRUE(upstream.wait_released()) << "the upstream transfer is abandoned with the client";
  EXPECT_TRUE(eventually([&] { return gw.open_connections() == 0; }));
  const auto stats = gw.state().stats->snapshot();
  EXPECT_EQ(stats.remote_stream_requests, 1u);
  EXPECT_EQ(stats.stream_mid_errors, 0u) << "a client leaving is not an upstream failure";
  EXPECT_FALSE(logs.first_record("Stream complete"));
  EXPECT_FALSE(logs.first_record("Stream mid-response disconnect"));
}

TEST(ClientFault, Http2ClientCancellingAStreamReleasesItsUpstreamAndKeepsTheConnection) {
  ModelServer local, remote;
  remote.enqueue(
      kPath,
      Reply::event_stream(std::vector<std::string>(500, "data: {\"choices\":[]}\n\n")).paced(20ms));
  remote.set_default(kPath, Reply::chat_completion("second", "gpt-4o", Usage{3, 1}));
  Gateway gw(gateway_config(local.base_url(), remote.base_url()));
  LogCapture logs;

  H2Client client(gw.port());
  const auto streamed = client.submit("POST", kPath, {{"content-type", "application/json"}},
                                      chat_body("gpt-4o", "hello", true));
  while (client.response(streamed).data.empty() && client.pump()) {
  }
  ASSERT_FALSE(client.response(streamed).data.empty());
  client.reset(streamed);
  EXPECT_TRUE(remote.wait_for_aborted_streams(1, 10s)) << "the upstream transfer is abandoned";

  const auto& second = client.wait(client.submit(
      "POST", kPath, {{"content-type", "application/json"}}, chat_body("gpt-4o", "hello")));
  EXPECT_EQ(second.status, 200u) << "the connection goes on";
  const auto stats = gw.state().stats->snapshot();
  EXPECT_EQ(stats.remote_stream_requests, 1u);
  EXPECT_EQ(stats.remote_requests, 1u);
  EXPECT_EQ(stats.stream_mid_errors, 0u);
  EXPECT_FALSE(logs.first_record("Stream complete"));
  EXPECT_EQ(gw.open_connections(), 1u);
}

// A client that opens streams and resets them at once, over and over, must not make the
// gateway call an upstream once per stream: a reset stream's handler and transfer are stopped,
// its work counts against the stream limit while it winds down, and a client resetting far
// more than it lets finish is sent GOAWAY with ENHANCE_YOUR_CALM.
TEST(ClientFault, Http2RapidResetIsStoppedAndItsUpstreamWorkBoundedByTheStreamLimit) {
  constexpr std::uint32_t kLimit = 16;
  constexpr std::uint32_t kStreams = 1000;
  ModelServer local, remote;
  remote.set_default(kPath, Reply::silence());
  net::ServerOptions options;
  options.max_concurrent_streams = kLimit;
  Gateway gw(gateway_config(local.base_url(), remote.base_url()), options);
  EXPECT_EQ(gw.request("GET", "/health").status, 200u);  // each worker's descriptors are open
  const std::size_t files_before = open_files();

  RawClient attacker(gw.port());
  ASSERT_TRUE(attacker.send(std::string(kPreface) + frame(kSettings, 0, 0, "")));
  const std::string body = chat_body("gpt-4o", "hello");
  std::size_t most_files = 0;
  std::uint32_t sent = 0;
  while (sent < kStreams) {
    std::string batch;
    for (int i = 0; i < 10 && sent < kStreams; ++i, ++sent) {
      const std::uint32_t id = 1 + 2 * sent;
      batch += post_chat_headers(id, kEndHeaders) + frame(kData, kEndStream, id, body) +
               rst_stream(id, 8);
    }
    if (!attacker.send(batch)) break;  // the gateway closed the connection
    most_files = std::max(most_files, open_files());
  }
  FrameReader frames(attacker);
  const auto goaway = frames.until([](const Frame& f) { return f.type == kGoaway; });
  ASSERT_TRUE(goaway) << "after " << sent << " streams";
  EXPECT_EQ(goaway->error_code(), 11u) << "ENHANCE_YOUR_CALM";

  const std::size_t upstream_requests = remote.requests().size();
  EXPECT_LE(upstream_requests, 2 * kLimit) << "of " << sent << " streams sent";
  // Every upstream request the attacker caused and left is abandoned, not held to its time
  // limit: each of the upstream's connections sees its client go.
  EXPECT_TRUE(remote.wait_until(
      [](const auto& requests) {
        return std::all_of(requests.begin(), requests.end(), [](const auto& request) {
          return request.outcome == Outcome::client_gone;
        });
      },
      5s));
  // The gateway's upstream sockets and the upstream's own, per stream the limit lets run.
  EXPECT_LE(most_files, files_before + 4 * kLimit) << describe_files();
  EXPECT_TRUE(eventually([&] { return gw.open_connections() == 0; }));
  EXPECT_EQ(gw.request("GET", "/health").status, 200u) << "others are still served";
}

// A body over the limit is refused as soon as its declared length or the data received pass
// the limit, not after the client has sent all of it; the rest is discarded as it comes, and
// the stream and its connection go on.
TEST(ClientFault, Http2BodyOverTheLimitIsRefusedBeforeItIsAllSent) {
  ModelServer local, remote;
  Gateway gw(gateway_config(local.base_url(), remote.base_url()));
  const std::size_t limit = net::ServerOptions{}.body_limit;
  const std::string body(6 * limit, 'x');
  for (const bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared length" : "no declared length");
    H2Client client(gw.port());
    net::Headers headers = {{"content-type", "application/json"}};
    if (declared) headers.push_back({"content-length", std::to_string(body.size())});
    const auto id = client.submit("POST", kPath, headers, body);
    while (client.response(id).status == 0 && client.pump()) {
    }
    EXPECT_EQ(client.response(id).status, 413u);
    EXPECT_LT(client.body_bytes_sent(id), declared ? limit : 2 * limit)
        << "the answer came before the body passed the limit this far";
    const auto& answer = client.wait(id);
    EXPECT_EQ(answer.status, 413u);
    EXPECT_EQ(answer.error_code, 0u) << "the stream ends without error";
    EXPECT_EQ(client.wait(client.submit("GET", "/health")).status, 200u)
        << "the connection goes on";
  }
  EXPECT_TRUE(remote.requests().empty());
}

TEST(ClientFault, TwoThousandOpenConnectionsDoNotStopServiceAndAreAllFreed) {
  ModelServer local, remote;
  Gateway gw(gateway_config(local.base_url(), remote.base_url()));
  // Each worker's event loop opens its descriptors on first use: one request per worker first.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(gw.request("GET", "/health").status, 200u);
  ASSERT_TRUE(eventually([&] { return gw.open_connections() == 0; }));
  const std::size_t files_before = open_files();
  constexpr std::size_t kConnections = 2000;
  {
    std::vector<std::unique_ptr<Http1Connection>> idle;
    idle.reserve(kConnections);
    for (std::size_t i = 0; i < kConnections; ++i) {
      idle.push_back(std::make_unique<Http1Connection>(gw.port()));
      // Every tenth sends half a head and stops, the rest send nothing.
      if (i % 10 == 0) idle.back()->send("GET /health HTTP/1.1\r\nho");
    }
    ASSERT_TRUE(eventually([&] { return gw.open_connections() == kConnections; }))
        << gw.open_connections();
    const auto health = gw.request("GET", "/health");
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(gw.request("GET", "/stats").status, 200u);
  }
  EXPECT_TRUE(eventually([&] { return gw.open_connections() == 0; })) << gw.open_connections();
  EXPECT_TRUE(eventually([&] { return open_files() == files_before; }))
      << open_files() << " open files, " << files_before << " before: " << describe_files();
}

TEST(ClientFault, AtTheConnectionLimitNewClientsWaitUntilOneCloses) {
  ModelServer local, remote;
  net::ServerOptions options;
  options.max_connections = 4;
  Gateway gw(gateway_config(local.base_url(), remote.base_url()), options);
  LogCapture logs;

  std::vector<std::unique_ptr<Http1Connection>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<Http1Connection>(gw.port()));
  ASSERT_TRUE(eventually([&] { return gw.open_connections() == 4; }));

  // The kernel completes the handshake (the listen backlog), but the gateway does not take the
  // connection: its request stays unanswered while the limit is reached.
  RawClient waiting(gw.port());
  ASSERT_TRUE(waiting.send("GET /health HTTP/1.1\r\nhost: x\r\n\r\n"));
  EXPECT_FALSE(waiting.readable_within(300ms));
  EXPECT_EQ(gw.open_connections(), 4u);
  EXPECT_TRUE(logs.first_record(
      "Connection limit reached (4 open); new connections wait until one closes"));

  held.pop_back();
  std::string answer;
  while (answer.find("\r\n\r\n") == std::string::npos && waiting.read_some(answer)) {
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(gw.open_connections(), 4u);

  held.clear();
  EXPECT_TRUE(eventually([&] { return gw.open_connections() == 1; }));
}

TEST(ClientFault, ParallelTwoMebibyteBodiesAreEachReadWholeAndOneByteMoreIsRefused) {
  ModelServer upstream;
  upstream.set_default(kPath, Reply::chat_completion("ok", "gpt-4o", Usage{1, 1}));
  Gateway gw(gateway_config(upstream.base_url(), upstream.base_url()));
  const std::size_t overhead = chat_body("gpt-4o", "").size();
  const std::string at_limit = chat_body("gpt-4o", std::string(2 * 1024 * 1024 - overhead, 'a'));
  const std::string over_limit =
      chat_body("gpt-4o", std::string(2 * 1024 * 1024 - overhead + 1, 'a'));
  ASSERT_EQ(at_limit.size(), 2u * 1024 * 1024);

  constexpr int kClients = 8;
  std::vector<std::future<Http1Response>> answers;
  for (int i = 0; i < kClients; ++i) {
    answers.push_back(std::async(std::launch::async, [&] { return gw.chat(at_limit); }));
  }
  auto refused = std::async(std::launch::async, [&] { return gw.chat(over_limit); });
  for (auto& answer : answers) EXPECT_EQ(answer.get().status, 200u);
  EXPECT_EQ(refused.get().status, 413u);

  const auto received = upstream.requests();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kClients));
  for (const auto& request : received) EXPECT_EQ(request.body, at_limit);
  EXPECT_EQ(gw.state().stats->snapshot().remote_requests, static_cast<std::uint64_t>(kClients));
  EXPECT_EQ(gw.state().requests_processed->value(), static_cast<std::uint64_t>(kClients));
  EXPECT_TRUE(eventually([&] { return gw.open_connections() == 0; }));
}

// Each invalid HTTP/2 client ends only its own stream or connection; a well-behaved client on
// another connection is served before and after.
class InvalidHttp2 : public ::testing::Test {
 protected:
  InvalidHttp2() {
    net::ServerOptions options;
    options.max_concurrent_streams = 4;
    gw_.emplace(gateway_config(local_.base_url(), remote_.base_url()), options);
    good_.emplace(gw_->port());
    EXPECT_EQ(good_->wait(good_->submit("GET", "/health")).status, 200u);
  }

  void TearDown() override {
    EXPECT_EQ(good_->wait(good_->submit("GET", "/health")).status, 200u)
        << "the well-behaved client is still served";
  }

  std::uint16_t port() const { return gw_->port(); }

  ModelServer local_, remote_;
  std::optional<Gateway> gw_;
  std::optional<H2Client> good_;
};

TEST_F(InvalidHttp2, GarbageAfterThePrefaceEndsTheConnectionWithGoaway) {
  RawClient bad(port());
  ASSERT_TRUE(
      bad.send(std::string(kPreface) + "GET / HTTP/1.1\r\nhost: x\r\n\r\nnot frames at all"));
  FrameReader frames(bad);
  const auto goaway = frames.until([](const Frame& f) { return f.type == kGoaway; });
  ASSERT_TRUE(goaway);
  EXPECT_EQ(goaway->error_code(), 1u) << "PROTOCOL_ERROR";
  EXPECT_FALSE(frames.next()) << "the connection is closed after the GOAWAY";
}

TEST_F(InvalidHttp2, DataOnAClosedStreamEndsTheConnectionWithGoaway) {
  RawClient bad(port());
  ASSERT_TRUE(bad.send(std::string(kPreface) + frame(kSettings, 0, 0, "") +
                       get_health_headers(1, kEndHeaders | kEndStream)));
  FrameReader frames(bad);
  ASSERT_TRUE(frames.until([](const Frame& f) { return ends_stream(f, 1); }))
      << "stream 1 is answered";
  ASSERT_TRUE(bad.send(frame(kData, kEndStream, 1, "late body")));
  const auto goaway = frames.until([](const Frame& f) { return f.type == kGoaway; });
  ASSERT_TRUE(goaway);
  EXPECT_EQ(goaway->error_code(), 5u) << "STREAM_CLOSED";
  EXPECT_FALSE(frames.next());
}

// Five requests whose bodies are still to come, against a limit of four: the fifth is
// refused and the other four are answered once their bodies end.
void expect_fifth_stream_refused_and_four_served(RawClient& bad, FrameReader& frames) {
  std::string opening;
  for (std::uint32_t id = 1; id <= 9; id += 2) opening += get_health_headers(id, kEndHeaders);
  ASSERT_TRUE(bad.send(opening));
  const auto refused = frames.until([](const Frame& f) { return f.type == kRstStream; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->stream, 9u);
  EXPECT_EQ(refused->error_code(), 7u) << "REFUSED_STREAM";

  std::string ends;
  for (std::uint32_t id = 1; id <= 7; id += 2) ends += frame(kData, kEndStream, id, "");
  ASSERT_TRUE(bad.send(ends));
  std::set<std::uint32_t> answered;
  while (answered.size() < 4) {
    const auto done =
        frames.until([](const Frame& f) { return ends_stream(f, f.stream) && f.stream != 0; });
    ASSERT_TRUE(done);
    answered.insert(done->stream);
  }
  EXPECT_EQ(answered, (std::set<std::uint32_t>{1, 3, 5, 7}));
}

TEST_F(InvalidHttp2, StreamsBeyondTheAdvertisedLimitAreRefusedAndTheOthersServed) {
  RawClient bad(port());
  ASSERT_TRUE(bad.send(std::string(kPreface) + frame(kSettings, 0, 0, "")));
  FrameReader frames(bad);
  expect_fifth_stream_refused_and_four_served(bad, frames);
}

// Once the client has acknowledged the limit, a stream beyond it is still refused on its own
// rather than ending the connection.
TEST_F(InvalidHttp2, StreamsBeyondTheLimitAfterTheSettingsExchangeAreRefusedAndTheOthersServed) {
  RawClient bad(port());
  ASSERT_TRUE(bad.send(std::string(kPreface) + frame(kSettings, 0, 0, "")));
  FrameReader frames(bad);
  const auto settings =
      frames.until([](const Frame& f) { return f.type == kSettings && (f.flags & kAck) == 0; });
  ASSERT_TRUE(settings);
  EXPECT_NE(settings->payload.find(std::string("\x00\x03\x00\x00\x00\x04", 6)), std::string::npos)
      << "the server advertises its limit of four streams";
  ASSERT_TRUE(bad.send(frame(kSettings, kAck, 0, "")));
  expect_fifth_stream_refused_and_four_served(bad, frames);
}

TEST_F(InvalidHttp2, HeadersBeyondTheLimitResetTheirStreamOnly) {
  H2Client client(port());
  const auto& big =
      client.wait(client.submit("GET", "/health", {{"x-big", std::string(20000, 'a')}}));
  EXPECT_EQ(big.status, 0u);
  EXPECT_NE(big.error_code, 0u) << "the stream is reset";
  EXPECT_FALSE(client.connection_closed());
  EXPECT_EQ(client.wait(client.submit("GET", "/health")).status, 200u) << "the connection goes on";
}

}  // namespace
}  // namespace tollgard::test
