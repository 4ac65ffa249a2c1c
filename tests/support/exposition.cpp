/*
 * Turns exposition text into samples and adds up the ones a test picks by name and labels.
 * parse_exposition cuts the text into lines and hands those that are neither blank nor comments to
 * parse_sample, which moves one index through name, optional label block and value. A line that
 * breaks a check throws through fail, so no partial list is returned. sum_of works only on the
 * list it is given.
 */
#include "support/exposition.hpp"

#include <limits>
#include <stdexcept>

namespace tollgard::test {
namespace {

// Never returns, so the code after each check can index the line without testing again.
[[noreturn]] void fail(std::string_view line, std::string_view why) {
  throw std::runtime_error("exposition line \"" + std::string(line) + "\": " + std::string(why));
}

MetricSample parse_sample(std::string_view line) {
  MetricSample sample;
  std::size_t i = 0;
  while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
  sample.name = std::string(line.substr(0, i));
  if (sample.name.empty()) fail(line, "no name");
  if (i < line.size() && line[i] == '{') {
    ++i;
    while (i < line.size() && line[i] != '}') {
      const std::size_t eq = line.find('=', i);
      if (eq == std::string_view::npos || eq + 1 >= line.size() || line[eq + 1] != '"') {
        fail(line, "bad label");
      }
      std::string key(line.substr(i, eq - i));
      std::string value;
      // For `a{b="c"} 1`, eq is 3, the value starts at 5, its closing quote is at 6 and i resumes
      // at 7.
      std::size_t k = eq + 2;
      // Escapes are consumed in pairs, so `\"` does not end the value; a `}` or `,` inside the
      // quotes is plain text.
      for (; k < line.size() && line[k] != '"'; ++k) {
        if (line[k] != '\\') {
          value += line[k];
          continue;
        }
        if (++k >= line.size()) fail(line, "escape at the end");
        if (line[k] == 'n') {
          value += '\n';
        } else if (line[k] == '\\' || line[k] == '"') {
          value += line[k];
        } else {
          fail(line, "unknown escape");
        }
      }
      if (k >= line.size()) fail(line, "unterminated label value");
      sample.labels.emplace(std::move(key), std::move(value));
      i = k + 1;
      if (i < line.size() && line[i] == ',') ++i;
    }
    if (i >= line.size()) fail(line, "unterminated labels");
    ++i;
  }
  if (i >= line.size() || line[i] != ' ') fail(line, "no value");
  const std::string value(line.substr(i + 1));
  if (value == "+Inf") {
    sample.value = std::numeric_limits<double>::infinity();
  } else {
    std::size_t used = 0;
    sample.value = std::stod(value, &used);
    // The number must fill the rest of the line: `1 1700` stops at used 1 and fails.
    if (used != value.size()) fail(line, "bad value");
  }
  return sample;
}

}  // namespace

std::vector<MetricSample> parse_exposition(std::string_view text) {
  std::vector<MetricSample> samples;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) fail(text, "no line feed at the end");
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.empty() || line.front() == '#') continue;
    samples.push_back(parse_sample(line));
  }
  return samples;
}

double sum_of(const std::vector<MetricSample>& samples, std::string_view name,
              const std::map<std::string, std::string>& match) {
  // Stays 0 when nothing matches, so an absent series and one at zero look alike.
  double sum = 0;
  for (const auto& sample : samples) {
    if (sample.name != name) continue;
    bool matches = true;
    for (const auto& [key, value] : match) {
      const auto it = sample.labels.find(key);
      matches = matches && it != sample.labels.end() && it->second == value;
    }
    if (matches) sum += sample.value;
  }
  return sum;
}

}  // namespace tollgard::test
