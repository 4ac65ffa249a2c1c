/*
 * Renders the /stats JSON document from copies of the shared state. The handler collects the
 * request count, the statistics and, when accounting is on, the spend snapshot, then render_stats
 * writes them with settings from the configuration. Small writers each produce one nested object.
 * Keys are written by hand in byte order, so a new key has to be put in its sorted place, and the
 * hash maps are sorted first.
 */
#include "server/stats/stats_endpoint.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "server/json_response.hpp"
#include "server/spend/spend_document.hpp"
#include "types/json_writer.hpp"

namespace tollgard::server::stats {

namespace {

// The map's entries ordered by the bytes of their keys (std::string compares bytes as
// unsigned, so "Zeta" precedes "alpha").
template <class Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& map) {
  // Holds pointers into the map instead of copies, so the map must outlive the result and stay
  // unchanged while it is used.
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  // Keys in a map are unique, so no two entries tie and the order is fully determined.
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

// Writes a key and its value together, so it may only be used inside an open object.
void write_count(types::JsonWriter& w, std::string_view key, std::uint64_t value) {
  w.key(key);
  w.uint(value);
}

void write_model(types::JsonWriter& w, const ModelStats& m) {
  w.begin_object();
  write_count(w, "input_tokens", m.input_tokens);
  write_count(w, "output_tokens", m.output_tokens);
  w.key("rate_limits");
  w.begin_object();
  for (const auto& [name, value] : m.rate_limits) {  // already in byte order
    w.key(name);
    w.string(value);
  }
  w.end_object();
  write_count(w, "requests", m.requests);
  write_count(w, "stream_requests", m.stream_requests);
  // Derived here rather than stored, so it cannot drift from its parts: 100 input and 20 output
  // tokens give 120. The parts already include streaming usage.
  write_count(w, "total_tokens", m.input_tokens + m.output_tokens);
  w.end_object();
}

void write_profile(types::JsonWriter& w, const ProfileStats& p) {
  w.begin_object();
  write_count(w, "input_tokens", p.input_tokens);
  write_count(w, "output_tokens", p.output_tokens);
  write_count(w, "requests", p.requests);
  write_count(w, "stream_requests", p.stream_requests);
  write_count(w, "total_tokens", p.input_tokens + p.output_tokens);
  w.end_object();
}

void write_llm(types::JsonWriter& w, const Stats& s) {
  w.begin_object();
  write_count(w, "input_tokens", s.llm_input_tokens);
  write_count(w, "output_tokens", s.llm_output_tokens);
  write_count(w, "requests", s.llm_requests);
  write_count(w, "stream_input_tokens", s.llm_stream_input_tokens);
  write_count(w, "stream_output_tokens", s.llm_stream_output_tokens);
  write_count(w, "stream_requests", s.llm_stream_requests);
  // Covers both kinds of request, unlike input_tokens and output_tokens above, which leave streams
  // out.
  write_count(w, "total_tokens",
              s.llm_input_tokens + s.llm_output_tokens + s.llm_stream_input_tokens +
                  s.llm_stream_output_tokens);
  w.end_object();
}

void write_local(types::JsonWriter& w, const Stats& s) {
  w.begin_object();
  write_count(w, "input_tokens_estimated", s.local_input_tokens_estimated);
  write_count(w, "requests", s.local_requests);
  w.end_object();
}

// The plain token fields cover remote and bypass requests without streaming, and the total fields
// add the streams. With 100 remote, 50 bypass and 30 streamed input tokens, input_tokens is 150
// and total_input_tokens is 180. The requests field does not include bypass requests, so dividing
// tokens by it would mislead.
void write_remote(types::JsonWriter& w, const Stats& s) {
  const std::uint64_t total_input = s.remote_input_tokens + s.remote_stream_input_tokens;
  const std::uint64_t total_output = s.remote_output_tokens + s.remote_stream_output_tokens;
  w.begin_object();
  write_count(w, "bypass_requests", s.bypass_requests);
  write_count(w, "input_tokens", s.remote_input_tokens);
  write_count(w, "output_tokens", s.remote_output_tokens);
  write_count(w, "requests", s.remote_requests);
  write_count(w, "stream_input_tokens", s.remote_stream_input_tokens);
  // Counts failed local streams too, although it sits in the remote object, because
  // record_stream_error does not tell them apart.
  write_count(w, "stream_mid_errors", s.stream_mid_errors);
  write_count(w, "stream_output_tokens", s.remote_stream_output_tokens);
  write_count(w, "stream_requests", s.remote_stream_requests);
  write_count(w, "total_input_tokens", total_input);
  write_count(w, "total_output_tokens", total_output);
  write_count(w, "total_tokens", total_input + total_output);
  w.end_object();
}

void write_upstream(types::JsonWriter& w, const config::UpstreamConfig& u) {
  w.begin_object();
  w.key("has_api_key");
  // Reports only whether a key is configured; the key's text must stay out of this document.
  w.boolean(u.api_key.has_value());
  w.key("models");
  w.begin_array();
  for (const auto& model : u.models) w.string(model);
  w.end_array();
  w.key("name");
  w.string(u.name);
  w.key("url");
  w.string(u.url);
  w.key("user_agent");
  if (u.user_agent) {
    w.string(*u.user_agent);
  } else {
    // An upstream without its own user agent still gets the key, with null, so every upstream
    // object has the same shape.
    w.null();
  }
  w.end_object();
}

void write_counts(types::JsonWriter& w,
                  const std::map<std::string, std::uint64_t, std::less<>>& counts) {
  w.begin_object();
  for (const auto& [name, value] : counts) write_count(w, name, value);  // already in byte order
  w.end_object();
}

// The two maps become nested objects, which are empty, not absent, while nothing has been
// recorded.
void write_boundary(types::JsonWriter& w, const BoundaryStats& b) {
  w.begin_object();
  w.key("findings_by_rule");
  write_counts(w, b.findings_by_rule);
  write_count(w, "local_unavailable", b.local_unavailable);
  write_count(w, "refused", b.refused);
  w.key("requests_by_action");
  write_counts(w, b.requests_by_action);
  write_count(w, "requests_scanned", b.requests_scanned);
  write_count(w, "requests_with_findings", b.requests_with_findings);
  w.end_object();
}

}  // namespace

// Works only on its arguments and takes no lock, so the caller passes values that no longer
// change. A null spend leaves out the spend key.
std::string render_stats(const Stats& snapshot, std::uint64_t requests_processed,
                         const config::Config& config, const spend::SpendSnapshot* spend) {
  std::string out;
  // A size guess that saves reallocations, not a limit: three models and two profiles reserve 1024
  // + 256 * 5 = 2304 bytes, and a longer document simply grows the string.
  out.reserve(1024 + 256 * (snapshot.per_model.size() + snapshot.per_profile.size()));
  types::JsonWriter w(out);
  w.begin_object();
  // Only a configured guard adds its key; without one the document is what it always was.
  if (config.boundary && config.boundary->enabled) {
    w.key("boundary");
    write_boundary(w, snapshot.boundary);
  }
  w.key("image_pipeline_enabled");
  w.boolean(config.image_pipeline.enabled);
  w.key("llm");
  write_llm(w, snapshot);
  w.key("local");
  write_local(w, snapshot);
  w.key("local_llm");
  w.string(config.llm.endpoint);
  w.key("per_model");
  w.begin_object();
  // per_model is a hash map whose own order is unspecified; sorting keeps the output stable
  // between calls.
  for (const auto* entry : sorted_entries(snapshot.per_model)) {
    w.key(entry->first);
    write_model(w, entry->second);
  }
  w.end_object();
  w.key("per_profile");
  w.begin_object();
  for (const auto* entry : sorted_entries(snapshot.per_profile)) {
    w.key(entry->first);
    write_profile(w, entry->second);
  }
  w.end_object();
  w.key("remote");
  write_remote(w, snapshot);
  write_count(w, "requests_processed", requests_processed);
  // Only configured spend accounting adds its key.
  if (spend != nullptr) {
    w.key("spend");
    spend::write_spend(w, *spend);
  }
  w.key("tool_execution_enabled");
  w.boolean(config.tool_execution.enabled);
  w.key("upstream");
  w.string(config.server.upstream_url);
  w.key("upstreams");
  w.begin_array();
  for (const auto& upstream : config.upstreams) write_upstream(w, upstream);
  w.end_array();
  w.end_object();
  return out;
}

// The sources are read one after another, each by its own call, so the answer is consistent within
// each source but not across them. A request arriving between two reads can show up in one part
// and not yet in another.
net::Response stats_handler(const RequestCounter& requests_processed, const SharedStats& stats,
                            const config::Config& config, const spend::Ledger* spend) {
  const std::uint64_t processed = requests_processed.value();
  // A full copy, so the statistics lock is already released when rendering starts and a long
  // document does not hold up writers.
  const Stats snapshot = stats.snapshot();
  if (spend == nullptr) return json_response(200, render_stats(snapshot, processed, config));
  const spend::SpendSnapshot spent = spend->snapshot();
  // spent is a local whose address is only needed during this call, as render_stats returns a
  // finished string.
  return json_response(200, render_stats(snapshot, processed, config, &spent));
}

}  // namespace tollgard::server::stats
