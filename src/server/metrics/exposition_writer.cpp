/*
 * Appends metric families and samples as text to a string the caller owns. A caller writes a
 * family's header first and its samples after it; the samples and the histogram share one helper
 * for the name and label part, then add the value and the line feed themselves.
 */
#include "server/metrics/exposition_writer.hpp"

#include <charconv>
#include <cmath>

namespace tollgard::server::metrics {
namespace {

// The longest unsigned 64-bit value has 20 digits and the shortest round-trip text of a double at
// most 24 characters, so 32 hold either. std::to_chars ignores the locale, so the decimal mark
// stays a point.
template <class N>
void append_number(std::string& out, N value) {
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  out.append(text, error == std::errc() ? end : text);
}

// std::to_chars would spell these "nan" and "inf", while the format expects "NaN", "+Inf" and
// "-Inf".
void append_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    append_number(out, value);
  }
}

}  // namespace

// Copies unescaped runs in one piece: for a"b the quote at index 1 flushes a, adds \" and moves
// `plain` to 2, and the last append writes b.
void append_label_value(std::string& out, std::string_view value) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\' && c != '"' && c != '\n') continue;
    out.append(value.substr(plain, i - plain));
    out += c == '\n' ? "\\n" : c == '"' ? "\\\"" : "\\\\";
    plain = i + 1;
  }
  out.append(value.substr(plain));
}

void ExpositionWriter::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += help;
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void ExpositionWriter::series(std::string_view name, std::string_view suffix,
                              std::initializer_list<Label> labels, std::string_view le) {
  out_ += name;
  out_ += suffix;
  // Without labels and `le` the name stands bare, with no empty braces.
  if (labels.size() == 0 && le.empty()) return;
  out_ += '{';
  bool first = true;
  for (const Label& label : labels) {
    if (!first) out_ += ',';
    first = false;
    out_ += label.name;
    out_ += "=\"";
    append_label_value(out_, label.value);
    out_ += '"';
  }
  if (!le.empty()) {
    if (!first) out_ += ',';
    out_ += "le=\"";
    out_ += le;
    out_ += '"';
  }
  out_ += '}';
}

void ExpositionWriter::sample(std::string_view name, std::initializer_list<Label> labels,
                              std::uint64_t value) {
  series(name, {}, labels);
  out_ += ' ';
  append_number(out_, value);
  out_ += '\n';
}

void ExpositionWriter::sample(std::string_view name, std::initializer_list<Label> labels,
                              double value) {
  series(name, {}, labels);
  out_ += ' ';
  append_double(out_, value);
  out_ += '\n';
}

// Bounds come from the prepared texts because the number writer would turn 0.00001 into 1e-05. The
// +Inf bucket repeats the total count, which covers observations above 60 seconds too.
void ExpositionWriter::histogram(std::string_view name, std::initializer_list<Label> labels,
                                 const LatencyHistogram& histogram) {
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < LatencyHistogram::kBounds; ++i) {
    cumulative = histogram.cumulative(i);
    series(name, "_bucket", labels, LatencyHistogram::kBoundTexts[i]);
    out_ += ' ';
    append_number(out_, cumulative);
    out_ += '\n';
  }
  series(name, "_bucket", labels, "+Inf");
  out_ += ' ';
  append_number(out_, histogram.count());
  out_ += "\n";
  series(name, "_sum", labels);
  out_ += ' ';
  append_double(out_, histogram.sum());
  out_ += '\n';
  series(name, "_count", labels);
  out_ += ' ';
  append_number(out_, histogram.count());
  out_ += '\n';
}

}  // namespace tollgard::server::metrics
