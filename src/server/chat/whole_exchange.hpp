#pragma once
// An upstream call whose answer is read whole, and the counting of such answers. Every
// non-streaming call to an upstream (remote, bypass, local, the Ollama relay) is made by
// exchange_whole; every whole chat answer is counted by record_whole_answer.
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "server/chat/upstream_call.hpp"
#include "server/spend/ledger.hpp"
#include "server/stats/shared_stats.hpp"
#include "util/result.hpp"

namespace tollgard::server::chat {

struct WholeAnswer {
  unsigned status = 0;
  net::Headers headers;  // the upstream's, names lower-cased
  std::string body;
  std::chrono::steady_clock::time_point head_at;  // when the head arrived
};

// Where a whole exchange failed: before the answer's head arrived, or while its body was read.
struct ExchangeFailure {
  enum class Stage { send, read } stage;
  net::HttpError error;
};

// Sends the request and reads the whole answer.
net::awaitable<Result<WholeAnswer, ExchangeFailure>> exchange_whole(StatePtr state,
                                                                    net::OutboundRequest request);

// The Upstream error a failed exchange answers: `call_text` when no answer came, `read_text`
// when its body could not be read, each followed by the client error's text.
error::Error exchange_error(const ExchangeFailure& failure, std::string_view call_text,
                            std::string_view read_text);

// Which counters a whole chat answer goes to.
enum class WholeRoute { local, remote, bypass };

// Counts the tokens the answer reports (a bypass answer is counted even without usage, with
// zero tokens) and, for remote and bypass answers, the upstream's rate-limit headers; with
// spend accounting on, the answered request with its tokens at the meter's prices; tells the
// request's trace (when given) of the answer.
void record_whole_answer(const AppState& state, WholeRoute route, std::string_view model,
                         std::optional<std::string_view> profile, const spend::Meter& meter,
                         const WholeAnswer& answer, metrics::RequestTrace* trace);

}  // namespace tollgard::server::chat
