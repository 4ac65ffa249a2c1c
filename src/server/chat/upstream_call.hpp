#pragma once
// Pieces every chat flow uses when it calls an upstream, each written once: who the client is,
// which headers a remote attempt carries, the outbound request itself, and the rate-limit
// headers relayed to the client.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"
#include "net/http_client.hpp"
#include "net/http_message.hpp"
#include "server/app_state.hpp"
#include "server/auth.hpp"
#include "server/metrics/request_trace.hpp"
#include "types/chat_request.hpp"
#include "types/intent.hpp"
#include "util/result.hpp"

namespace tollgard::server::chat {

using FlowResult = Result<net::Response, error::Error>;
using StatePtr = std::shared_ptr<const AppState>;
// The request's metrics trace; every flow of a client request has one.
using metrics::TracePtr;

// The client's credentials as the flows need them. `authorization` is the header value kept only
// when visible ASCII; `token` is it without "Bearer "/"bearer "; `profile` names the first key
// profile whose key equals the token.
struct ClientCredentials {
  std::optional<std::string> authorization;
  std::optional<std::string> token;
  std::optional<std::string> profile;
  bool skip_classification = false;
  std::optional<config::BoundaryAction> boundary_action;

  std::optional<std::string_view> token_view() const;
  std::optional<std::string_view> profile_view() const;
};

// An owned copy of what authentication found, for flows that outlive the request's headers.
ClientCredentials owned_credentials(const ClientIdentity& identity);

// How the "authorization" header of a remote attempt was chosen.
enum class AuthSource { upstream_config, client_passthrough, none };
std::string_view to_string(AuthSource source);

// A JSON POST of the encoded request.
net::OutboundRequest json_post(std::string url, const types::ChatCompletionRequest& request);

// The POST of `request` to "/chat/completions" of the upstream that serves `model` for this
// client; every remote call is made this way. "authorization" comes from the upstream's key,
// else the client's own value; "user-agent" is set when the upstream has one; the upstream's own
// certificate bundle verifies its server when it names one. A client whose
// token matched a key profile presented the gateway's own credential, which never goes to a
// third party.
struct RemotePost {
  net::OutboundRequest outbound;
  config::UpstreamSelection selection;
  AuthSource auth_source;
};
RemotePost remote_post(const config::Config& config, std::string_view model,
                       const types::ChatCompletionRequest& request,
                       const ClientCredentials& client);

// The upstream headers relayed to the client: names starting with "x-ratelimit-" or
// "x-request-limit", and "retry-after" and "retry-after-ms", grouped by name in order of first
// appearance, values that are not visible ASCII skipped. Appended to `out`.
void add_rate_limit_headers(const net::Headers& upstream, net::Headers& out);

// The same for answers that relay no rate-limit headers: "retry-after" and "retry-after-ms"
// only.
void add_retry_after_headers(const net::Headers& upstream, net::Headers& out);

// The time limits of a streamed answer under `server.stream_idle_timeout_secs` and
// `server.stream_max_secs`, the latter counted from `arrived`; absent when neither is set.
std::optional<net::StreamLimits> stream_limits(const config::ServerConfig& server,
                                               std::chrono::steady_clock::time_point arrived);

// Sum of the byte lengths of every message's text; only logged.
std::uint64_t estimated_body_bytes(const types::ChatCompletionRequest& request);

double seconds_since(std::chrono::steady_clock::time_point start);

// The body as text for a log line, invalid UTF-8 replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);

}  // namespace tollgard::server::chat
