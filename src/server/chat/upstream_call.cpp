/*
 * Turns a client's credentials and chat request into an upstream POST, and prepares what flows
 * around that call need: relayed headers, stream limits and log text. `remote_post` is the centre:
 * it resolves the upstream from the model and the client's token, builds the JSON request with
 * `json_post`, then adds credentials from the same selection. Results own their data, so they can
 * outlive the request they came from, except the views that `ClientCredentials` hands out. Nothing
 * here keeps state between calls.
 */
#include "server/chat/upstream_call.hpp"

#include <cmath>

#include "server/rate_limit_header.hpp"
#include "types/encode_chat_request.hpp"

namespace tollgard::server::chat {

// The view borrows from `token`, so it must not outlive this object or a change to that field.
std::optional<std::string_view> ClientCredentials::token_view() const {
  if (token) return std::string_view(*token);
  return std::nullopt;
}

std::optional<std::string_view> ClientCredentials::profile_view() const {
  if (profile) return std::string_view(*profile);
  return std::nullopt;
}

// Without a matched profile, `skip_classification` stays false and `boundary_action` stays absent,
// so both fields carry a setting only together with `profile`.
ClientCredentials owned_credentials(const ClientIdentity& identity) {
  ClientCredentials client;
  if (identity.authorization) client.authorization = std::string(*identity.authorization);
  if (identity.token) client.token = std::string(*identity.token);
  if (identity.profile) {
    client.profile = std::string(identity.profile->name);
    client.skip_classification = identity.profile->skip_intent_classification;
    client.boundary_action = identity.profile->boundary_action;
  }
  return client;
}

std::string_view to_string(AuthSource source) {
  switch (source) {
    case AuthSource::upstream_config:
      return "upstream-config";
    case AuthSource::client_passthrough:
      return "client-passthrough";
    case AuthSource::none:
      return "none";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new enumerator is left out.
  return "none";
}

net::OutboundRequest json_post(std::string url, const types::ChatCompletionRequest& request) {
  net::OutboundRequest outbound;
  outbound.method = "POST";
  outbound.url = std::move(url);
  outbound.headers.reserve(4);  // the content type, a credential, and room for one more
  outbound.headers.push_back({"content-type", "application/json"});
  types::encode_chat_request(request, outbound.body);
  return outbound;
}

namespace {

std::string chat_completions_url(const config::UpstreamSelection& selection) {
  return selection.url + "/chat/completions";
}

// The upstream's own key wins even when the client sent a value. With no key, a client that
// matched a profile gets no "authorization" header at all and the result is `none`. The client's
// value is forwarded as received, scheme included, whereas the configured key gets "Bearer " put
// before it.
AuthSource add_remote_headers(net::OutboundRequest& request,
                              const config::UpstreamSelection& selection,
                              const ClientCredentials& client) {
  AuthSource source = AuthSource::none;
  if (selection.api_key) {
    request.headers.push_back({"authorization", "Bearer " + *selection.api_key});
    source = AuthSource::upstream_config;
  } else if (client.authorization && !client.profile) {
    request.headers.push_back({"authorization", *client.authorization});
    source = AuthSource::client_passthrough;
  }
  if (selection.user_agent) request.headers.push_back({"user-agent", *selection.user_agent});
  return source;
}

}  // namespace

RemotePost remote_post(const config::Config& config, std::string_view model,
                       const types::ChatCompletionRequest& request,
                       const ClientCredentials& client) {
  auto selection = config.resolve_upstream(model, client.token_view());
  auto outbound = json_post(chat_completions_url(selection), request);
  outbound.ca_file = selection.ca_file;
  const AuthSource source = add_remote_headers(outbound, selection, client);
  // `selection` is moved last, because the URL, the certificate file and the headers above are all
  // read from it.
  return {std::move(outbound), std::move(selection), source};
}

namespace {

// The headers whose names `relayed` accepts, grouped by name in order of first appearance,
// values that are not visible ASCII skipped.
template <class Relayed>
void add_relayed_headers(const net::Headers& upstream, Relayed relayed, net::Headers& out) {
  for (std::size_t i = 0; i < upstream.size(); ++i) {
    const std::string& name = upstream[i].name;
    if (!relayed(name)) continue;
    bool seen = false;
    // Looks back for the same name; a hit means that its whole group was already copied.
    for (std::size_t j = 0; j < i && !seen; ++j) seen = upstream[j].name == name;
    if (seen) continue;
    for (std::size_t j = i; j < upstream.size(); ++j) {
      if (upstream[j].name == name && net::is_visible_ascii(upstream[j].value)) {
        out.push_back(upstream[j]);
      }
    }
  }
}

}  // namespace

void add_rate_limit_headers(const net::Headers& upstream, net::Headers& out) {
  add_relayed_headers(
      upstream,
      [](std::string_view name) {
        return is_rate_limit_header(name) || is_retry_after_header(name);
      },
      out);
}

void add_retry_after_headers(const net::Headers& upstream, net::Headers& out) {
  add_relayed_headers(upstream, is_retry_after_header, out);
}

std::optional<net::StreamLimits> stream_limits(const config::ServerConfig& server,
                                               std::chrono::steady_clock::time_point arrived) {
  // One configured limit is enough for a result; the other field then keeps the default of
  // `net::StreamLimits`.
  if (!server.stream_idle_timeout_secs && !server.stream_max_secs) return std::nullopt;
  // Beyond a century a limit means "never"; the cap keeps the clock arithmetic from
  // overflowing.
  auto seconds = [](std::uint64_t value) {
    // The cap is 3,162,240,000 seconds, about 3.2e18 nanoseconds, which leaves room below the
    // roughly 9.2e18 that a signed 64-bit count holds.
    constexpr std::uint64_t kMostSeconds = 100ULL * 366 * 24 * 60 * 60;
    return std::chrono::seconds(value < kMostSeconds ? value : kMostSeconds);
  };
  net::StreamLimits limits;
  if (server.stream_idle_timeout_secs) limits.idle = seconds(*server.stream_idle_timeout_secs);
  if (server.stream_max_secs) limits.deadline = arrived + seconds(*server.stream_max_secs);
  return limits;
}

std::uint64_t estimated_body_bytes(const types::ChatCompletionRequest& request) {
  std::uint64_t total = 0;
  for (const auto& message : request.messages) total += message.content.text_size();
  return total;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Decodes one sequence at a time, and on failure replaces a single byte and resumes at the next
// one. So the bytes C0 80 become two U+FFFD: C0 fails as an overlong form, then 80 fails as a lone
// continuation byte.
std::string lossy_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    // The smallest code point that needs this length; anything lower is an overlong encoding.
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    }
    // The length check comes before the loop below, so a sequence cut off at the end of the input
    // is never read past it. A `len` of 0 means that the byte cannot start a sequence.
    bool valid = len != 0 && i + len <= n;
    // The mask keeps the payload bits of the lead byte. For E2 82 AC, `len` is 3 and the mask
    // 0x0F, giving 2, then 0x82, then 0x20AC.
    std::uint32_t cp = valid ? (c & (0x7F >> len)) : 0;
    for (std::size_t k = 1; valid && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Well-formed bits can still encode an overlong form, a value above U+10FFFF or a surrogate,
    // none of which is valid UTF-8.
    if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (valid) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace tollgard::server::chat
