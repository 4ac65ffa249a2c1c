/*
 * Turns finished requests, started streams and upstream headers into counter updates. Each record
 * operation raises its own global counters and then updates the entry of the model, and of the
 * profile when there is one, through shared helpers. A stream is counted in two steps: its start
 * raises request counts only, and its tokens are added later. Nothing here locks, so callers must
 * keep concurrent updates apart, as SharedStats does.
 */
#include "server/stats/stats.hpp"

#include <algorithm>

#include "server/rate_limit_header.hpp"

namespace tollgard::server::stats {

namespace {

// The returned reference stays valid when later inserts rehash the map, because unordered_map does
// not move its elements.
template <class V>
V& find_or_create(StringMap<V>& map, std::string_view key) {
  if (auto it = map.find(key); it != map.end()) return it->second;
  return map.emplace(std::string(key), V{}).first->second;
}

bool is_upper_ascii(char c) { return c >= 'A' && c <= 'Z'; }

// Changes A to Z only and ignores the locale, so other bytes pass through as they are:
// "X-RateLimit-Limit" becomes "x-ratelimit-limit".
std::string to_lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (is_upper_ascii(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

ModelStats& Stats::model_entry(std::string_view model) { return find_or_create(per_model, model); }

ProfileStats& Stats::profile_entry(std::string_view profile) {
  return find_or_create(per_profile, profile);
}

void Stats::count_answered(std::string_view model, std::optional<std::string_view> profile,
                           std::uint64_t input_tokens, std::uint64_t output_tokens) {
  ModelStats& entry = model_entry(model);
  entry.requests += 1;
  entry.input_tokens += input_tokens;
  entry.output_tokens += output_tokens;
  if (profile) bump_profile(*profile, false, input_tokens, output_tokens);
}

// Passes zero tokens to the profile because usage is not known yet; record_stream_usage adds it to
// the same entries later.
void Stats::count_started_stream(std::string_view model, std::optional<std::string_view> profile) {
  model_entry(model).stream_requests += 1;
  if (profile) bump_profile(*profile, true, 0, 0);
}

void Stats::record_llm(std::string_view model, std::optional<std::string_view> profile,
                       std::uint64_t input_tokens, std::uint64_t output_tokens) {
  llm_requests += 1;
  llm_input_tokens += input_tokens;
  llm_output_tokens += output_tokens;
  count_answered(model, profile, input_tokens, output_tokens);
}

void Stats::record_remote(std::string_view model, std::optional<std::string_view> profile,
                          std::uint64_t input_tokens, std::uint64_t output_tokens) {
  remote_requests += 1;
  remote_input_tokens += input_tokens;
  remote_output_tokens += output_tokens;
  count_answered(model, profile, input_tokens, output_tokens);
}

// Only the request count is separate. After one remote request with 100 input tokens and one
// bypass request with 50, remote_requests is 1, bypass_requests is 1 and remote_input_tokens is
// 150.
void Stats::record_bypass(std::string_view model, std::optional<std::string_view> profile,
                          std::uint64_t input_tokens, std::uint64_t output_tokens) {
  bypass_requests += 1;
  remote_input_tokens += input_tokens;
  remote_output_tokens += output_tokens;
  count_answered(model, profile, input_tokens, output_tokens);
}

void Stats::record_stream(std::string_view model, std::optional<std::string_view> profile) {
  remote_stream_requests += 1;
  count_started_stream(model, profile);
}

void Stats::record_llm_stream(std::string_view model, std::optional<std::string_view> profile) {
  llm_stream_requests += 1;
  count_started_stream(model, profile);
}

void Stats::record_rate_limits(std::string_view model, const net::Headers& headers) {
  // Taken before the loop, so the model entry exists even if no header qualifies.
  auto& limits = model_entry(model).rate_limits;
  for (const auto& header : headers) {
    if (!is_rate_limit_header(header.name) || !net::is_visible_ascii(header.value)) continue;
    // Names usually arrive lower-cased already; then an update allocates nothing.
    std::string_view name = header.name;
    // Declared outside the if because name may point into it until the end of this iteration.
    std::string lowered;
    if (std::any_of(name.begin(), name.end(), is_upper_ascii)) {
      lowered = to_lower_ascii(name);
      name = lowered;
    }
    if (auto it = limits.find(name); it != limits.end()) {
      // The last value wins, also when one answer repeats a header, perhaps in different case.
      it->second.assign(header.value);
    } else {
      limits.emplace(std::string(name), header.value);
    }
  }
}

// Leaves request counts alone, since the stream was counted when it started. A stream that reports
// 100 input and 20 output tokens therefore ends as one stream request and 120 tokens for its
// model.
void Stats::record_stream_usage(std::string_view model, std::optional<std::string_view> profile,
                                bool local, std::uint64_t input_tokens,
                                std::uint64_t output_tokens) {
  if (local) {
    llm_stream_input_tokens += input_tokens;
    llm_stream_output_tokens += output_tokens;
  } else {
    remote_stream_input_tokens += input_tokens;
    remote_stream_output_tokens += output_tokens;
  }
  ModelStats& entry = model_entry(model);
  entry.input_tokens += input_tokens;
  entry.output_tokens += output_tokens;
  // Updates the entry directly instead of through bump_profile, which would also count another
  // request.
  if (profile) {
    ProfileStats& p = profile_entry(*profile);
    p.input_tokens += input_tokens;
    p.output_tokens += output_tokens;
  }
}

void Stats::record_stream_error() { stream_mid_errors += 1; }

namespace {

// Adds to a named count, creating it at zero; an existing name allocates nothing.
void add_to(std::map<std::string, std::uint64_t, std::less<>>& counts, std::string_view name,
            std::uint64_t amount) {
  // The transparent comparator lets find take the string_view, so a std::string is built for a new
  // name only.
  auto it = counts.find(name);
  if (it == counts.end()) it = counts.emplace(std::string(name), 0).first;
  it->second += amount;
}

}  // namespace

void BoundaryStats::record_findings(std::string_view rule, std::uint64_t count) {
  add_to(findings_by_rule, rule, count);
}

// Meant to run once per request with findings, whereas record_findings runs once per rule. A
// request with two secrets under one rule and one under another takes two record_findings calls
// but raises requests_with_findings by 1 here.
void BoundaryStats::record_action(std::string_view action, bool was_refused) {
  requests_with_findings += 1;
  add_to(requests_by_action, action, 1);
  if (was_refused) refused += 1;
}

// Raises exactly one of the two request counts, chosen by streaming, and adds the tokens to sums
// that both kinds share.
void Stats::bump_profile(std::string_view profile, bool streaming, std::uint64_t input_tokens,
                         std::uint64_t output_tokens) {
  ProfileStats& entry = profile_entry(profile);
  if (streaming) {
    entry.stream_requests += 1;
  } else {
    entry.requests += 1;
  }
  entry.input_tokens += input_tokens;
  entry.output_tokens += output_tokens;
}

}  // namespace tollgard::server::stats
