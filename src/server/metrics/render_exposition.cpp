/*
 * Turns one merged set of counters and a sample of the process into the text that a metrics scrape
 * receives. render_exposition owns the output string and lends one ExpositionWriter over it to
 * each helper in turn, so the order of the calls is the order of the families in the text. A
 * family is announced before its samples, which follow it directly, because the Prometheus text
 * format wants the lines of a family in one group. The counters are only read here; packed keys
 * are split and their numbers turned into names on the way to the labels.
 */
#include "server/metrics/exposition_writer.hpp"
#include "server/metrics/metrics.hpp"

namespace tollgard::server::metrics {
namespace {

void write_requests(ExpositionWriter& w, const Totals& totals) {
  constexpr std::string_view kName = "tollgard_requests_total";
  w.family(kName, "counter",
           "Chat requests by the route that answered them (a fallback counts as remote), model, "
           "client key profile and outcome.");
  // One entry becomes one series. The map is unordered, so series may change places between
  // scrapes; the labels alone identify them.
  for (const auto& [key, count] : totals.requests) {
    // The key carries numbers, not names. At most 200 models are named, at indexes 0 to 199, so
    // index 200 always falls past the list and model_name answers "other".
    const auto parts = split_request_key(key);
    w.sample(kName,
             {{"route", to_string(parts.route)},
              {"model", totals.model_name(parts.model)},
              {"profile", totals.profile_name(parts.profile)},
              {"outcome", to_string(parts.outcome)}},
             count);
  }
}

void write_tokens(ExpositionWriter& w, const Totals& totals) {
  constexpr std::string_view kPrompt = "tollgard_prompt_tokens_total";
  constexpr std::string_view kCompletion = "tollgard_completion_tokens_total";
  // Walks the whole map once per family: writing both counts in a single pass would interleave the
  // samples of two families. The outcome inside a token key is a constant filler, so it is not
  // offered as a label. An entry with 120 prompt and 0 completion tokens gives a sample in both
  // families, the second with value 0.
  const auto write = [&](std::string_view name, bool prompt) {
    for (const auto& [key, counts] : totals.tokens) {
      const auto parts = split_request_key(key);
      w.sample(name,
               {{"route", to_string(parts.route)},
                {"model", totals.model_name(parts.model)},
                {"profile", totals.profile_name(parts.profile)}},
               prompt ? counts.prompt : counts.completion);
    }
  };
  w.family(kPrompt, "counter",
           "Prompt tokens the upstreams reported, by route, model and profile.");
  write(kPrompt, true);
  w.family(kCompletion, "counter",
           "Completion tokens the upstreams reported, by route, model and profile.");
  write(kCompletion, false);
}

void write_histograms(ExpositionWriter& w, std::string_view name, std::string_view help,
                      const std::array<LatencyHistogram, kRoutes>& histograms) {
  w.family(name, "histogram", help);
  // The route's numeric value is the array index, so kAllRoutes must hold only values below
  // kRoutes. A route nothing was observed for is still passed to the writer.
  for (const Route route : kAllRoutes) {
    w.histogram(name, {{"route", to_string(route)}}, histograms[static_cast<std::size_t>(route)]);
  }
}

void write_rate_limits(ExpositionWriter& w, const Totals& totals) {
  constexpr std::string_view kRemaining = "tollgard_rate_limit_remaining";
  constexpr std::string_view kLimit = "tollgard_rate_limit_limit";
  w.family(kRemaining, "gauge",
           "The newest x-ratelimit-remaining-KIND value an upstream reported for a model.");
  for (const auto& [key, gauge] : totals.rate_limits) {
    // An upstream may have reported only one of the two values. The absent one gets no sample,
    // since a 0 would read as an exhausted limit.
    if (gauge.remaining) {
      w.sample(kRemaining, {{"model", totals.model_name(key.first)}, {"kind", key.second}},
               *gauge.remaining);
    }
  }
  w.family(kLimit, "gauge",
           "The newest x-ratelimit-limit-KIND value an upstream reported for a model.");
  for (const auto& [key, gauge] : totals.rate_limits) {
    if (gauge.limit) {
      w.sample(kLimit, {{"model", totals.model_name(key.first)}, {"kind", key.second}},
               *gauge.limit);
    }
  }
}

void write_gauge(ExpositionWriter& w, std::string_view name, std::string_view help,
                 std::optional<std::uint64_t> value) {
  // An unknown value drops the whole family, header included; a 0 would look like a real
  // measurement.
  if (!value) return;
  w.family(name, "gauge", help);
  w.sample(name, {}, *value);
}

void write_process(ExpositionWriter& w, const ProcessSample& process,
                   std::optional<double> start_time, std::string_view version) {
  write_gauge(w, "tollgard_client_connections", "Open connections from clients.",
              process.client_connections);
  write_gauge(w, "tollgard_upstream_connections", "Open connections to upstreams.",
              process.upstream_connections);
  write_gauge(w, "tollgard_resident_memory_bytes", "Resident memory of the process.",
              process.resident_bytes);
  write_gauge(w, "tollgard_open_fds", "Open file descriptors of the process.", process.open_files);
  // Spelled out rather than sent through write_gauge, which takes whole numbers while the start
  // time is a double. An unknown start time is left out in the same way.
  if (start_time) {
    w.family("tollgard_start_time_seconds", "gauge",
             "When the process started, in seconds since the Unix epoch.");
    w.sample("tollgard_start_time_seconds", {}, *start_time);
  }
  w.family("tollgard_build_info", "gauge", "The gateway's version, as a label; always 1.");
  w.sample("tollgard_build_info", {{"version", version}}, std::uint64_t{1});
}

}  // namespace

// Takes no lock: the totals are a copy of their own by now, so slow formatting cannot hold up a
// worker that is recording.
std::string render_exposition(const Totals& totals, const ProcessSample& process,
                              std::optional<double> start_time, std::string_view version) {
  std::string out;
  // A size estimate to spare regrowth, not a limit: about 200 bytes a line, with token entries
  // counted twice because each gives a prompt and a completion line. Ten request and five token
  // entries reserve 4096 + 200 * 20 = 8096 bytes.
  out.reserve(4096 + 200 * (totals.requests.size() + 2 * totals.tokens.size()));
  ExpositionWriter w(out);
  write_requests(w, totals);

  w.family("tollgard_fallbacks_total", "counter",
           "Requests planned for the local model that the remote upstream answered, by cause.");
  // The index is cast to the enum, so the kinds must be numbered from 0 without gaps. Kinds still
  // at zero are written too, which gives each a series before its first fallback.
  for (std::size_t i = 0; i < kFallbackKinds; ++i) {
    w.sample("tollgard_fallbacks_total", {{"kind", to_string(static_cast<FallbackKind>(i))}},
             totals.fallbacks[i]);
  }
  w.family("tollgard_streams_cut_total", "counter",
           "Event streams whose upstream failed after the answer had started.");
  w.sample("tollgard_streams_cut_total", {}, totals.streams_cut);
  w.family("tollgard_requests_refused_total", "counter",
           "Requests refused before reaching an upstream, by reason and the status answered.");
  for (const auto& [key, count] : totals.refused) {
    const std::string status = std::to_string(key.status);
    w.sample("tollgard_requests_refused_total",
             {{"reason", to_string(key.reason)}, {"status", status}}, count);
  }
  write_tokens(w, totals);

  write_histograms(w, "tollgard_upstream_first_byte_seconds",
                   "From sending a request upstream to the head of its answer.", totals.first_byte);
  write_histograms(w, "tollgard_upstream_seconds",
                   "From sending a request upstream to the last byte of its answer.",
                   totals.upstream);
  write_histograms(w, "tollgard_added_seconds",
                   "The gateway's own time per request: from its first byte to the request sent "
                   "upstream, plus, for whole answers, from the upstream's last byte to the last "
                   "byte written to the client.",
                   totals.added);
  write_rate_limits(w, totals);
  write_process(w, process, start_time, version);
  return out;
}

}  // namespace tollgard::server::metrics
