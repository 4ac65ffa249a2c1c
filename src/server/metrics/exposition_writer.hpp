#pragma once
// Writes the Prometheus text exposition format (version 0.0.4): each metric family is its
// HELP and TYPE lines followed by its samples, label values escaped (backslash, double quote,
// line feed), histograms as cumulative `_bucket` samples ending in `le="+Inf"` with `_sum` and
// `_count`.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "server/metrics/latency_histogram.hpp"

namespace tollgard::server::metrics {

// The media type of the text: what a scraper asks for and what /metrics answers with.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

struct Label {
  std::string_view name;
  std::string_view value;  // as is; the writer escapes it
};

// Appends `value` as a label value's text between its quotes.
void append_label_value(std::string& out, std::string_view value);

class ExpositionWriter {
 public:
  explicit ExpositionWriter(std::string& out) : out_(out) {}

  // `type` is "counter", "gauge" or "histogram"; `help` is one line without backslashes.
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, double value);
  // The buckets, sum and count of one histogram series; `labels` are those besides `le`.
  void histogram(std::string_view name, std::initializer_list<Label> labels,
                 const LatencyHistogram& histogram);

 private:
  void series(std::string_view name, std::string_view suffix, std::initializer_list<Label> labels,
              std::string_view le = {});

  std::string& out_;
};

}  // namespace tollgard::server::metrics
