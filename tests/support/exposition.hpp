#pragma once
// Reads the Prometheus text exposition back into samples, for tests that check what /metrics
// says. Strict where the format is: a line that is not a comment and cannot be read fails.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tollgard::test {

struct MetricSample {
  std::string name;                           // with any _bucket, _sum or _count suffix
  std::map<std::string, std::string> labels;  // values unescaped
  double value = 0;
};

// Throws std::runtime_error naming the line that cannot be read.
std::vector<MetricSample> parse_exposition(std::string_view text);

// The sum of the values of samples named `name` whose labels include every pair of `match`.
double sum_of(const std::vector<MetricSample>& samples, std::string_view name,
              const std::map<std::string, std::string>& match = {});

}  // namespace tollgard::test
