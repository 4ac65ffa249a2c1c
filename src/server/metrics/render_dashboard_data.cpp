/*
 * Renders summed totals as one JSON object for the dashboard. Request and token counts are first
 * folded into one number per route; then the top-level members are written in key order. Each
 * helper writes a single value into the shared writer, so its caller must have written the key
 * just before.
 */
#include "server/metrics/metrics.hpp"
#include "types/json_writer.hpp"

namespace tollgard::server::metrics {
namespace {

// Keeps the fraction: a time 1,500 milliseconds after the epoch gives 1.5.
double unix_seconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// Keys in byte order, as in every document the gateway composes.
void write_by_route(types::JsonWriter& w, const std::array<std::uint64_t, kRoutes>& values) {
  w.begin_object();
  for (const Route route : {Route::bypass, Route::local, Route::remote}) {
    w.key(to_string(route));
    w.uint(values[static_cast<std::size_t>(route)]);
  }
  w.end_object();
}

// Merges the separate histograms into one before writing. `counts` has one entry more than
// `bounds`, 22 against 21, because the last covers the unbounded bucket as well.
void write_added(types::JsonWriter& w, const Totals& totals) {
  LatencyHistogram all;
  for (const auto& histogram : totals.added) all.add(histogram);
  w.begin_object();
  w.key("bounds");
  w.begin_array();
  for (const double bound : LatencyHistogram::kUpperBounds) w.number(bound);
  w.end_array();
  w.key("counts");  // cumulative, one per bound, then every observation
  w.begin_array();
  for (std::size_t i = 0; i <= LatencyHistogram::kBounds; ++i) w.uint(all.cumulative(i));
  w.end_array();
  w.end_object();
}

void write_rate_limits(types::JsonWriter& w, const Totals& totals) {
  w.begin_array();
  // The map key pairs a model's key, resolved to its name through the totals, with the kind of
  // limit.
  for (const auto& [key, gauge] : totals.rate_limits) {
    w.begin_object();
    w.key("kind");
    w.string(key.second);
    w.key("limit");
    gauge.limit ? w.number(*gauge.limit) : w.null();
    w.key("model");
    w.string(totals.model_name(key.first));
    w.key("remaining");
    // A value that is not known becomes null, which the reader can tell from a real 0 remaining.
    gauge.remaining ? w.number(*gauge.remaining) : w.null();
    w.end_object();
  }
  w.end_array();
}

void write_recent(types::JsonWriter& w, const Totals& totals) {
  w.begin_array();
  for (const Decision& decision : totals.recent) {
    w.begin_object();
    w.key("confidence");
    // Confidence depends on the intent: without one, both members are null, whatever number the
    // decision holds.
    decision.intent ? w.number(decision.confidence) : w.null();
    w.key("intent");
    decision.intent ? w.string(types::to_string(*decision.intent)) : w.null();
    w.key("model");
    w.string(decision.model);
    w.key("outcome");
    w.string(to_string(decision.outcome));
    w.key("route");
    w.string(to_string(decision.route));
    w.key("seconds");
    w.number(decision.seconds);
    w.key("status");
    w.uint(decision.status);
    w.key("time");
    w.number(unix_seconds(decision.time));
    w.end_object();
  }
  w.end_array();
}

}  // namespace

std::string render_dashboard_data(const Totals& totals, std::chrono::system_clock::time_point now) {
  // Several keys can share a route, so their counts add up. The enumerator's value is the array
  // index: local 0, remote 1, bypass 2. A route without requests stays at 0 and is still written.
  std::array<std::uint64_t, kRoutes> requests{};
  for (const auto& [key, count] : totals.requests) {
    requests[static_cast<std::size_t>(split_request_key(key).route)] += count;
  }
  std::array<std::uint64_t, kRoutes> tokens{};
  // Prompt and completion tokens become one figure: 100 and 20 add 120 to the route.
  for (const auto& [key, counts] : totals.tokens) {
    tokens[static_cast<std::size_t>(split_request_key(key).route)] +=
        counts.prompt + counts.completion;
  }

  std::string out;
  // The writer fills `out`, so the closing end_object must come before the string is returned.
  types::JsonWriter w(out);
  w.begin_object();
  w.key("added_seconds");
  write_added(w, totals);
  w.key("fallbacks");
  w.begin_object();
  w.key("connect");
  w.uint(totals.fallbacks[static_cast<std::size_t>(FallbackKind::connect)]);
  w.key("context_overflow");
  w.uint(totals.fallbacks[static_cast<std::size_t>(FallbackKind::context_overflow)]);
  w.end_object();
  w.key("rate_limits");
  write_rate_limits(w, totals);
  w.key("recent");
  write_recent(w, totals);
  w.key("requests");
  write_by_route(w, requests);
  w.key("streams_cut");
  w.uint(totals.streams_cut);
  w.key("time");
  w.number(unix_seconds(now));
  w.key("tokens");
  write_by_route(w, tokens);
  w.end_object();
  return out;
}

}  // namespace tollgard::server::metrics
