// Upstreams that fail in every way a real server can, in front of the real gateway: one table of
// faults, each played against the non-streaming and the streaming flow, on the remote side and
// on the local side whose failure falls back to the remote one. For each case: what the client
// gets, whether the fallback happened, what the statistics say, that other clients are served
// while the fault lasts, and that the gateway lets go of both connections afterwards.
//
// The faulty upstream speaks plain HTTP/1.1 on loopback. The outbound client speaks HTTP/1.1 to
// every upstream, so there is no HTTP/2 stream for an upstream to reset.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>

#include "server/stats/stats.hpp"
#include "support/gateway.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/model_server.hpp"
#include "support/test_bodies.hpp"
#include "support/waitable_count.hpp"

namespace tollgard::test {
namespace {

using namespace std::chrono_literals;

const std::string kPath = "/v1/chat/completions";
// Not classified as an intent that may stay local: goes to the remote upstream.
constexpr std::string_view kRemoteText = "hello";
// Classified META with confidence 0.90: fast routing sends it to the local model.
constexpr std::string_view kLocalText = "who are you";
constexpr std::string_view kEventHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";
const std::string kFirstEvent = "data: {\"choices\":[{\"delta\":{\"content\":\"par\"}}]}\n\n";

enum class Fault {
  never_answers,      // accepts, reads the request, sends nothing
  malformed_status,   // a status line that is not HTTP
  oversized_headers,  // a 200 KiB header line
  stalls_after_head,  // the head and the first bytes, then nothing
  cuts_body,          // the head and the first bytes, then the connection closes
  bad_chunk,          // the head, the first bytes and a malformed chunk, all in one write
};

// Faults before a complete head fail the send; the others fail the body.
bool fails_before_head(Fault fault) {
  return fault == Fault::never_answers || fault == Fault::malformed_status ||
         fault == Fault::oversized_headers;
}

bool is_time_out(Fault fault) {
  return fault == Fault::never_answers || fault == Fault::stalls_after_head;
}

std::string chunk(std::string_view bytes) {
  char size[16];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return std::string(size, static_cast<std::size_t>(n)) + std::string(bytes) + "\r\n";
}

// What the faulty upstream writes before it stalls, closes or waits for the gateway to leave.
std::string fault_bytes(Fault fault, bool stream) {
  switch (fault) {
    case Fault::never_answers:
      return {};
    case Fault::malformed_status:
      return "HTTP/1.1 2x0 OK\r\ncontent-length: 2\r\n\r\n{}";
    case Fault::oversized_headers:
      return "HTTP/1.1 200 OK\r\nx-big: " + std::string(200 * 1024, 'a') +
             "\r\ncontent-length: 2\r\n\r\n{}";
    case Fault::stalls_after_head:
    case Fault::cuts_body:
      if (stream) return std::string(kEventHead) + chunk(kFirstEvent);
      return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 400\r\n\r\n"
             "{\"id\":\"chatcmpl-1\",\"choices\":[";
    case Fault::bad_chunk:
      if (stream) return std::string(kEventHead) + chunk(kFirstEvent) + "zz\r\n";
      return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ntransfer-encoding: "
             "chunked\r\n\r\n" +
             chunk("{\"id\":\"chatcmpl-1\",") + "zz\r\n";
  }
  return {};
}

// A loopback upstream that answers every request with one fault, and counts the connections
// that the gateway let go of (closed or reset from the gateway's side).
class FaultyUpstream {
 public:
  explicit FaultyUpstream(Fault fault)
      : server_([this, fault](LoopbackConnection& connection) { serve(connection, fault); }) {}

  std::string base_url() const { return server_.url(""); }
  std::size_t accepted() const { return server_.accepted(); }
  std::size_t released() const { return released_.value(); }
  // Waits until exactly `count` requests have come in.
  bool wait_for_requests(std::size_t count) const {
    return requests_.wait_until([count](std::size_t n) { return n == count; });
  }
  // Waits until every connection accepted so far has been let go of.
  bool wait_all_released() const {
    return released_.wait_until([this](std::size_t n) { return n == server_.accepted(); });
  }

 private:
  void serve(LoopbackConnection& connection, Fault fault) {
    if (auto request = connection.read_request()) {
      requests_.add();
      const bool stream = request->body.find("\"stream\":true") != std::string::npos;
      connection.write(fault_bytes(fault, stream));
      if (fault == Fault::cuts_body) connection.finish();
    }
    connection.wait_closed();
    released_.add();
  }

  WaitableCount requests_;
  WaitableCount released_;
  LoopbackServer server_;  // last: its threads use the counters above
};

enum class Flow {
  non_stream_remote,          // the remote upstream fails
  non_stream_local_fallback,  // the fast-routed local attempt fails; the remote one answers
  stream_remote,
  stream_local_fallback,
};

bool is_stream(Flow flow) {
  return flow == Flow::stream_remote || flow == Flow::stream_local_fallback;
}
bool local_fails(Flow flow) {
  return flow == Flow::non_stream_local_fallback || flow == Flow::stream_local_fallback;
}

struct Case {
  const char* name;
  Fault fault;
  Flow flow;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The healthy remote upstream of the fallback flows.
const Usage kRemoteUsage{5, 2};
std::string remote_completion() {
  return chat_completion_body("from remote", "gpt-4o", kRemoteUsage);
}
std::vector<std::string> remote_events() {
  return chat_stream_events({"from remote"}, "gpt-4o", kRemoteUsage);
}

class UpstreamFault : public ::testing::TestWithParam<Case> {};

TEST_P(UpstreamFault, ClientGetsWhatCanBeAnsweredAndEverythingIsReleased) {
  const Case c = GetParam();
  const bool stream = is_stream(c.flow);
  const bool before_head = fails_before_head(c.fault);

  FaultyUpstream faulty(c.fault);
  ModelServer healthy;
  healthy.set_default(kPath, [](const RecordedRequest& request) {
    return request.body.find("\"stream\":true") != std::string::npos
               ? Reply::event_stream(remote_events())
               : Reply::json(200, remote_completion());
  });
  auto config = local_fails(c.flow) ? gateway_config(faulty.base_url(), healthy.base_url())
                                    : gateway_config(healthy.base_url(), faulty.base_url());
  config.server.upstream_timeout_secs = 1;
  Gateway gw(config);
  LogCapture logs;

  const std::string text(local_fails(c.flow) ? kLocalText : kRemoteText);
  auto pending =
      std::async(std::launch::async, [&] { return gw.chat(chat_body("gpt-4o", text, stream)); });
  // While the fault lasts, other clients are served and the statistics answer.
  ASSERT_TRUE(faulty.wait_for_requests(1));
  const auto stats_answer = gw.request("GET", "/stats");
  EXPECT_EQ(stats_answer.status, 200u);
  EXPECT_NE(stats_answer.body.find("\"requests_processed\":1"), std::string::npos)
      << stats_answer.body;
  const auto answer = pending.get();

  const auto stats = gw.state().stats->snapshot();
  EXPECT_EQ(gw.state().requests_processed->value(), 1u);
  const std::string timeout_flag = is_time_out(c.fault) ? "timeout=true" : "timeout=false";

  switch (c.flow) {
    case Flow::non_stream_remote: {
      EXPECT_EQ(answer.status, 502u);
      EXPECT_EQ(net::find_header(answer.headers, "content-type"), "application/json");
      const std::string message =
          before_head ? "Upstream error: Failed to call upstream: error sending request for url ("
                      : "Upstream error: Failed to read upstream response: error reading response "
                        "body for url (";
      EXPECT_NE(answer.body.find(R"({"error":{"code":"UPSTREAM_ERROR","message":")" + message),
                std::string::npos)
          << answer.body;
      const auto line = logs.first_record("Non-stream connect failed (model=gpt-4o");
      EXPECT_EQ(line.has_value(), before_head);
      if (line) {
        EXPECT_NE(line->message.find("connect=false " + timeout_flag), std::string::npos)
            << line->message;
      }
      EXPECT_EQ(stats.remote_requests, 0u) << "nothing was read, so nothing is counted";
      EXPECT_TRUE(stats.per_model.empty());
      break;
    }
    case Flow::non_stream_local_fallback: {
      EXPECT_EQ(answer.status, 200u);
      EXPECT_EQ(answer.body, remote_completion());
      ASSERT_EQ(healthy.requests().size(), 1u) << "the remote fallback";
      EXPECT_NE(healthy.requests()[0].body.find(R"("model":"gpt-4o")"), std::string::npos);
      const auto line = logs.first_record("Fast routing (non-stream): local LLM unavailable (");
      ASSERT_TRUE(line);
      EXPECT_EQ(line->level, log::Level::warn);
      EXPECT_NE(
          line->message.find(before_head ? "Upstream error: Failed to call local LLM: "
                                         : "Upstream error: Failed to read local LLM response: "),
          std::string::npos)
          << line->message;
      EXPECT_EQ(stats.llm_requests, 0u);
      EXPECT_EQ(stats.remote_requests, 1u);
      EXPECT_EQ(stats.remote_input_tokens, kRemoteUsage.prompt_tokens);
      EXPECT_EQ(stats.remote_output_tokens, kRemoteUsage.completion_tokens);
      break;
    }
    case Flow::stream_remote: {
      EXPECT_EQ(stats.remote_stream_requests, 1u) << "counted before sending, whatever follows";
      if (before_head) {
        EXPECT_EQ(answer.status, 502u);
        EXPECT_NE(
            answer.body.find("Upstream error: Failed to call upstream: error sending request"),
            std::string::npos)
            << answer.body;
        const auto line = logs.first_record("Stream connect failed (model=gpt-4o");
        ASSERT_TRUE(line);
        EXPECT_NE(line->message.find("connect=false " + timeout_flag), std::string::npos)
            << line->message;
        EXPECT_EQ(stats.stream_mid_errors, 0u);
      } else {
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.body, kFirstEvent) << "what arrived before the fault is relayed";
        EXPECT_FALSE(answer.complete) << "the client can tell a broken stream from a finished one";
        const auto line = logs.first_record("Stream mid-response disconnect (model=gpt-4o");
        ASSERT_TRUE(line);
        EXPECT_NE(line->message.find("bytes=" + std::to_string(kFirstEvent.size()) +
                                     " connect=false " + timeout_flag),
                  std::string::npos)
            << line->message;
        EXPECT_EQ(stats.stream_mid_errors, 1u);
        EXPECT_FALSE(logs.first_record("Stream complete"));
      }
      break;
    }
    case Flow::stream_local_fallback: {
      EXPECT_EQ(stats.llm_stream_requests, 1u);
      EXPECT_EQ(stats.remote_stream_requests, 0u) << "a fallback is not counted again";
      if (before_head) {
        EXPECT_EQ(answer.status, 200u);
        EXPECT_TRUE(answer.complete);
        EXPECT_EQ(answer.body, join(remote_events()));
        ASSERT_EQ(healthy.requests().size(), 1u) << "the connect fallback";
        const auto line = logs.first_record("Local LLM stream failed (model=gpt-4o");
        ASSERT_TRUE(line);
        EXPECT_NE(line->message.find(timeout_flag), std::string::npos) << line->message;
        EXPECT_NE(line->message.find("— falling back to remote"), std::string::npos);
        EXPECT_EQ(stats.remote_stream_input_tokens, kRemoteUsage.prompt_tokens);
        EXPECT_EQ(stats.stream_mid_errors, 0u);
      } else {
        // The local head arrived: the answer is the local stream, and no fallback follows.
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.body, kFirstEvent);
        EXPECT_FALSE(answer.complete);
        EXPECT_TRUE(healthy.requests().empty());
        EXPECT_TRUE(logs.first_record("Stream mid-response disconnect (model=" + config.llm.model));
        EXPECT_EQ(stats.stream_mid_errors, 1u);
      }
      break;
    }
  }

  // The gateway let go of the faulty upstream's connection and of the client's.
  EXPECT_TRUE(faulty.wait_all_released())
      << faulty.released() << " of " << faulty.accepted() << " upstream connections released";
  EXPECT_TRUE(eventually([&] { return gw.open_connections() == 0; }))
      << gw.open_connections() << " client connections still open";
}

const Case kCases[] = {
    {"NeverAnswers_NonStreamRemote", Fault::never_answers, Flow::non_stream_remote},
    {"NeverAnswers_NonStreamLocalFallsBack", Fault::never_answers, Flow::non_stream_local_fallback},
    {"NeverAnswers_StreamRemote", Fault::never_answers, Flow::stream_remote},
    {"NeverAnswers_StreamLocalFallsBack", Fault::never_answers, Flow::stream_local_fallback},
    {"MalformedStatus_NonStreamRemote", Fault::malformed_status, Flow::non_stream_remote},
    {"MalformedStatus_NonStreamLocalFallsBack", Fault::malformed_status,
     Flow::non_stream_local_fallback},
    {"MalformedStatus_StreamRemote", Fault::malformed_status, Flow::stream_remote},
    {"MalformedStatus_StreamLocalFallsBack", Fault::malformed_status, Flow::stream_local_fallback},
    {"OversizedHeaders_NonStreamRemote", Fault::oversized_headers, Flow::non_stream_remote},
    {"OversizedHeaders_NonStreamLocalFallsBack", Fault::oversized_headers,
     Flow::non_stream_local_fallback},
    {"OversizedHeaders_StreamRemote", Fault::oversized_headers, Flow::stream_remote},
    {"OversizedHeaders_StreamLocalFallsBack", Fault::oversized_headers,
     Flow::stream_local_fallback},
    {"StallsAfterHead_NonStreamRemote", Fault::stalls_after_head, Flow::non_stream_remote},
    {"StallsAfterHead_NonStreamLocalFallsBack", Fault::stalls_after_head,
     Flow::non_stream_local_fallback},
    {"StallsAfterHead_StreamRemote", Fault::stalls_after_head, Flow::stream_remote},
    {"StallsAfterHead_StreamLocalIsCut", Fault::stalls_after_head, Flow::stream_local_fallback},
    {"CutsBody_NonStreamRemote", Fault::cuts_body, Flow::non_stream_remote},
    {"CutsBody_NonStreamLocalFallsBack", Fault::cuts_body, Flow::non_stream_local_fallback},
    {"CutsBody_StreamLocalIsCut", Fault::cuts_body, Flow::stream_local_fallback},
    {"BadChunk_NonStreamRemote", Fault::bad_chunk, Flow::non_stream_remote},
    {"BadChunk_NonStreamLocalFallsBack", Fault::bad_chunk, Flow::non_stream_local_fallback},
    {"BadChunk_StreamRemote", Fault::bad_chunk, Flow::stream_remote},
    {"BadChunk_StreamLocalIsCut", Fault::bad_chunk, Flow::stream_local_fallback},
};

INSTANTIATE_TEST_SUITE_P(Table, UpstreamFault, ::testing::ValuesIn(kCases), case_name);

}  // namespace
}  // namespace tollgard::test
