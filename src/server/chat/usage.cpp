#include "server/chat/usage.hpp"

#include <simdjson.h>

#include <optional>

namespace tollgard::server::chat {
namespace {

std::optional<std::uint64_t> count_at(simdjson::dom::object usage, std::string_view key) {
  simdjson::dom::element value;
  if (usage.at_key(key).get(value) != simdjson::SUCCESS) return std::nullopt;
  // The DOM keeps integers as int64 or uint64 and every number with a fraction or exponent
  // as double, so integer types alone satisfy "written without fraction or exponent".
  switch (value.type()) {
    case simdjson::dom::element_type::UINT64:
      return value.get_uint64().value_unsafe();
    case simdjson::dom::element_type::INT64: {
      const std::int64_t n = value.get_int64().value_unsafe();
      if (n < 0) return std::nullopt;
      return static_cast<std::uint64_t>(n);
    }
    default:
      return std::nullopt;
  }
}

// Answers and stream events up to this size are parsed by a parser kept per thread. Setting up
// a parser allocates and clears buffers sized to the document, which cost more than parsing a
// typical answer or event; a parser holds about ten times the largest document it has seen,
// so larger documents get a parser of their own that is freed at once.
constexpr std::size_t kReusedParserCapacity = 64 * 1024;

simdjson::dom::parser& thread_parser() {
  thread_local simdjson::dom::parser parser(kReusedParserCapacity);
  return parser;
}

}  // namespace

std::optional<TokenCounts> extract_usage(std::string_view json) {
  std::optional<simdjson::dom::parser> own_parser;
  simdjson::dom::parser* parser = &thread_parser();
  if (json.size() > kReusedParserCapacity) parser = &own_parser.emplace();
  simdjson::dom::element root;
  if (parser->parse(json.data(), json.size(), true).get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  TokenCounts counts;
  simdjson::dom::object usage;
  if (root["usage"].get(usage) == simdjson::SUCCESS) {
    counts.prompt_tokens = count_at(usage, "prompt_tokens");
    counts.completion_tokens = count_at(usage, "completion_tokens");
  }
  return counts;
}

}  // namespace tollgard::server::chat
