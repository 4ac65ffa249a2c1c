#pragma once
// The usage statistics: how many chat requests went to the local model, to the remote
// upstreams and through the bypass, the tokens they used per model and per client key
// profile, and the newest rate-limit headers each model reported. A plain value: the
// application state keeps one behind a lock (SharedStats); /stats renders a copy of it.
// Counters start at zero, entries are never removed, nothing is persisted.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/http_message.hpp"

namespace tollgard::server::stats {

struct ModelStats {
  std::uint64_t requests = 0;         // non-streaming: local, remote and bypass together
  std::uint64_t stream_requests = 0;  // streaming requests started
  std::uint64_t input_tokens = 0;     // non-streaming and streaming together
  std::uint64_t output_tokens = 0;
  // Lower-case header name -> newest value; ordered by bytes, the order /stats writes.
  std::map<std::string, std::string, std::less<>> rate_limits;

  bool operator==(const ModelStats&) const = default;
};

struct ProfileStats {
  std::uint64_t requests = 0;
  std::uint64_t stream_requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;

  bool operator==(const ProfileStats&) const = default;
};

// Lets the maps be searched with a string_view, so that recording into an existing entry
// allocates nothing.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// What the boundary guard saw: requests whose remote-bound text it scanned, those that held
// secrets, the secrets found per rule, the requests per action taken, and the two answers it
// gave instead of the usual ones.
struct BoundaryStats {
  std::uint64_t requests_scanned = 0;
  std::uint64_t requests_with_findings = 0;
  // Rule id -> secrets found; ordered by bytes, the order /stats writes.
  std::map<std::string, std::uint64_t, std::less<>> findings_by_rule;
  // Action name -> requests it was taken for.
  std::map<std::string, std::uint64_t, std::less<>> requests_by_action;
  std::uint64_t refused = 0;            // answered 403: planned remote under `block`
  std::uint64_t local_unavailable = 0;  // answered 503: kept local, and the local model failed

  // Secrets a request held under one rule.
  void record_findings(std::string_view rule, std::uint64_t count);
  // The action taken for a request with findings.
  void record_action(std::string_view action, bool refused);

  bool operator==(const BoundaryStats&) const = default;
};

// Record operations take the model name as the calling flow counts it, the client's profile
// name when it has one (absent: no profile entry is touched), and token counts (0 when the
// answer carried no usage). Each creates the model or profile entry it needs.
class Stats {
 public:
  StringMap<ModelStats> per_model;
  StringMap<ProfileStats> per_profile;
  std::uint64_t local_requests = 0;                // reported, never counted
  std::uint64_t local_input_tokens_estimated = 0;  // reported, never counted
  std::uint64_t remote_requests = 0;
  std::uint64_t remote_input_tokens = 0;  // remote and bypass, non-streaming
  std::uint64_t remote_output_tokens = 0;
  std::uint64_t remote_stream_requests = 0;
  std::uint64_t remote_stream_input_tokens = 0;
  std::uint64_t remote_stream_output_tokens = 0;
  std::uint64_t bypass_requests = 0;
  std::uint64_t stream_mid_errors = 0;  // local and remote streams alike
  std::uint64_t llm_requests = 0;
  std::uint64_t llm_input_tokens = 0;
  std::uint64_t llm_output_tokens = 0;
  std::uint64_t llm_stream_requests = 0;
  std::uint64_t llm_stream_input_tokens = 0;
  std::uint64_t llm_stream_output_tokens = 0;
  BoundaryStats boundary;

  // A non-streaming request answered by the local model server.
  void record_llm(std::string_view model, std::optional<std::string_view> profile,
                  std::uint64_t input_tokens, std::uint64_t output_tokens);
  // A non-streaming request answered by a remote upstream.
  void record_remote(std::string_view model, std::optional<std::string_view> profile,
                     std::uint64_t input_tokens, std::uint64_t output_tokens);
  // A non-streaming request relayed through the bypass: counted apart from remote_requests,
  // its tokens with the remote ones.
  void record_bypass(std::string_view model, std::optional<std::string_view> profile,
                     std::uint64_t input_tokens, std::uint64_t output_tokens);
  // A streaming request started against a remote upstream; its tokens arrive later through
  // record_stream_usage.
  void record_stream(std::string_view model, std::optional<std::string_view> profile);
  // A streaming request started against the local model server.
  void record_llm_stream(std::string_view model, std::optional<std::string_view> profile);
  // Keeps the newest value of every rate-limit header of an upstream answer, under its
  // lower-case name; values that are not visible ASCII (tab allowed) are skipped. Creates
  // the model entry even when the answer carries no such header.
  void record_rate_limits(std::string_view model, const net::Headers& headers);
  // The usage a stream reported; changes no request counter.
  void record_stream_usage(std::string_view model, std::optional<std::string_view> profile,
                           bool local, std::uint64_t input_tokens, std::uint64_t output_tokens);
  // A stream that failed after it had started.
  void record_stream_error();
  void bump_profile(std::string_view profile, bool streaming, std::uint64_t input_tokens,
                    std::uint64_t output_tokens);

  bool operator==(const Stats&) const = default;

 private:
  ModelStats& model_entry(std::string_view model);
  ProfileStats& profile_entry(std::string_view profile);
  // The per-model and per-profile part shared by every non-streaming record operation.
  void count_answered(std::string_view model, std::optional<std::string_view> profile,
                      std::uint64_t input_tokens, std::uint64_t output_tokens);
  void count_started_stream(std::string_view model, std::optional<std::string_view> profile);
};

}  // namespace tollgard::server::stats
