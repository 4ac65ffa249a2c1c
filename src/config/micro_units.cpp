// Decimal text to exact micro-units. Money is never a binary floating-point value here: "0.1"
// read as a double and scaled would be 99999.99999999999 micro-units before rounding.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/config.hpp"

namespace tollgard::config {
namespace {

constexpr long kDecimals = 6;

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<MicroUnits> parse_micro_units(std::string_view text, std::uint64_t max_units) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  long exponent = 0;
  if (const auto e = text.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view written = text.substr(e + 1);
    text = text.substr(0, e);
    bool exponent_negative = false;
    if (!written.empty() && (written[0] == '+' || written[0] == '-')) {
      exponent_negative = written[0] == '-';
      written.remove_prefix(1);
    }
    if (written.empty() || !all_digits(written)) return std::nullopt;
    for (char c : written) exponent = std::min(exponent * 10 + (c - '0'), 1000L);
    if (exponent_negative) exponent = -exponent;
  }
  std::string_view whole = text;
  std::string_view fraction;
  if (const auto point = text.find('.'); point != std::string_view::npos) {
    whole = text.substr(0, point);
    fraction = text.substr(point + 1);
  }
  if ((whole.empty() && fraction.empty()) || !all_digits(whole) || !all_digits(fraction)) {
    return std::nullopt;
  }
  // Zeros that change nothing: before the first digit and after the last decimal.
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  if (whole.empty()) {
    while (!fraction.empty() && fraction.front() == '0') {
      fraction.remove_prefix(1);
      --exponent;
    }
  }
  if (whole.empty() && fraction.empty()) return MicroUnits{0};
  if (negative) return std::nullopt;

  // The value is digits * 10^power micro-units, digits being the whole part and the fraction
  // written together.
  long power = exponent - static_cast<long>(fraction.size()) + kDecimals;
  const std::size_t count = whole.size() + fraction.size();
  // A value within bounds has at most 13 digits before the point in micro-units; more digits
  // than that, or a power that would leave a decimal beyond the sixth, is out.
  if (power < 0 || count + static_cast<std::size_t>(std::max(power, 0L)) > 19) return std::nullopt;
  std::uint64_t micros = 0;
  for (char c : whole) micros = micros * 10 + static_cast<std::uint64_t>(c - '0');
  for (char c : fraction) micros = micros * 10 + static_cast<std::uint64_t>(c - '0');
  for (; power > 0; --power) micros *= 10;
  if (micros > max_units * 1000000) return std::nullopt;
  return MicroUnits{micros};
}

}  // namespace tollgard::config
