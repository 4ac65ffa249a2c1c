// YAML text to Config. Every key is optional unless marked required; keys the records do not
// name are ignored; a present section starts from its per-key defaults. Error messages name
// the key path, the problem and the 1-based position: "server.bind: invalid type: mapping,
// expected a string at line 2 column 9".
#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "util/authority.hpp"
#include "util/quoted_form.hpp"

namespace tollgard::config {
namespace {

// Aliases let a short document merge the same block exponentially often; merging stops
// after this many entries read from merge sources in total (a real file needs a few dozen).
constexpr std::size_t kMaxMergedEntries = 10000;
// Merge sources nested deeper than this are refused. A merge that reaches back to a mapping
// it sits in is caught before this by the identity check.
constexpr std::size_t kMaxMergeDepth = 64;

constexpr bool kRequired = true;

// An integer field that must be above zero, checked where it is read so that the message
// points at the value.
struct Positive {
  std::uint64_t& value;
};
// The same for an optional one: absent (or null) leaves it unset.
struct OptionalPositive {
  std::optional<std::uint64_t>& value;
};
// Optional lists whose entries must be hosts or origins (util/authority.hpp), checked where they
// are read so that a message points at the entry. A host list must not be empty.
struct HostList {
  std::optional<std::vector<std::string>>& value;
};
struct OriginList {
  std::optional<std::vector<std::string>>& value;
};

// A price per million tokens: a decimal from 0 to kMaxMoneyUnits with at most six decimals.
struct Price {
  std::optional<MicroUnits>& value;
};

// A limit on a count: a positive integer that a signed 64-bit counter can hold.
struct CountLimit {
  std::optional<std::uint64_t>& value;
};

// A limit on money: a positive decimal up to kMaxMoneyUnits with at most six decimals.
struct MoneyLimit {
  std::optional<MicroUnits>& value;
};

// --- Fields of each record, in record order. `v(name, member, required)`. ---

template <class V>
void visit_fields(ServerConfig& c, V&& v) {
  v("bind", c.bind);
  v("upstream_url", c.upstream_url);
  v("upstream_timeout_secs", c.upstream_timeout_secs);
  v("sanitize_tools", c.sanitize_tools);
  v("max_upstream_body_bytes", Positive{c.max_upstream_body_bytes});
  v("shutdown_grace_secs", c.shutdown_grace_secs);
  v("stream_idle_timeout_secs", OptionalPositive{c.stream_idle_timeout_secs});
  v("stream_max_secs", OptionalPositive{c.stream_max_secs});
  v("allowed_origins", OriginList{c.allowed_origins});
  v("allowed_hosts", HostList{c.allowed_hosts});
  v("input_price_per_mtok", Price{c.input_price_per_mtok});
  v("output_price_per_mtok", Price{c.output_price_per_mtok});
  v("ca_file", c.ca_file);
}

template <class V>
void visit_fields(LlmConfig& c, V&& v) {
  v("endpoint", c.endpoint);
  v("model", c.model);
  v("max_context", c.max_context);
  v("temperature", c.temperature);
  v("top_p", c.top_p);
  v("top_k", c.top_k);
  v("repeat_penalty", c.repeat_penalty);
  v("timeout_secs", c.timeout_secs);
  v("reference_model", c.reference_model);
}

template <class V>
void visit_fields(RoutingConfig& c, V&& v) {
  v("local_only_intents", c.local_only_intents);
  v("remote_only_intents", c.remote_only_intents);
  v("fast_local_intents", c.fast_local_intents);
  v("confidence_threshold", c.confidence_threshold);
  v("uncertain_fallback_to_remote", c.uncertain_fallback_to_remote);
}

template <class V>
void visit_fields(TextCompressionConfig& c, V&& v) {
  v("max_files_in_listing", c.max_files_in_listing);
  v("max_lines_per_file", c.max_lines_per_file);
  v("max_diff_hunks", c.max_diff_hunks);
  v("include_file_sizes", c.include_file_sizes);
  v("include_timestamps", c.include_timestamps);
}

template <class V>
void visit_fields(ImagePipelineConfig& c, V&& v) {
  v("enabled", c.enabled);
  v("max_dimension", c.max_dimension);
  v("jpeg_quality", c.jpeg_quality);
  v("strip_metadata", c.strip_metadata);
  v("ocr_engine", c.ocr_engine);
  v("ocr_fallback_threshold", c.ocr_fallback_threshold);
  v("vision_caption_max_tokens", c.vision_caption_max_tokens);
  v("drop_decorative", c.drop_decorative);
  v("allowed_extensions", c.allowed_extensions);
  v("ignored_directories", c.ignored_directories);
}

template <class V>
void visit_fields(ToolExecutionConfig& c, V&& v) {
  v("enabled", c.enabled);
  v("allowed_commands", c.allowed_commands);
  v("command_timeout_sec", c.command_timeout_sec);
  v("max_output_bytes", c.max_output_bytes);
  v("require_confirmation_for", c.require_confirmation_for);
}

template <class V>
void visit_fields(CacheConfig& c, V&& v) {
  v("enabled", c.enabled);
  v("ttl_minutes", c.ttl_minutes);
  v("similarity_threshold", c.similarity_threshold);
  v("image_hash_cache", c.image_hash_cache);
  v("cache_dir", c.cache_dir);
}

template <class V>
void visit_fields(LoggingConfig& c, V&& v) {
  v("level", c.level);
  v("format", c.format);
  v("file", c.file);
  v("include_request_id", c.include_request_id);
}

template <class V>
void visit_fields(UpstreamConfig& c, V&& v) {
  v("name", c.name, kRequired);
  v("url", c.url, kRequired);
  v("api_key", c.api_key);
  v("user_agent", c.user_agent);
  v("models", c.models);
  v("input_price_per_mtok", Price{c.input_price_per_mtok});
  v("output_price_per_mtok", Price{c.output_price_per_mtok});
  v("ca_file", c.ca_file);
}

template <class V>
void visit_fields(LimitsConfig& c, V&& v) {
  v("requests_per_minute", CountLimit{c.requests_per_minute});
  v("tokens_per_minute", CountLimit{c.tokens_per_minute});
  v("tokens_per_day", CountLimit{c.tokens_per_day});
  v("cost_per_day", MoneyLimit{c.cost_per_day});
  v("include_local", c.include_local);
}

template <class V>
void visit_fields(SpendConfig& c, V&& v) {
  v("currency", c.currency);
  v("store", c.store);
  v("redis_timeout_ms", Positive{c.redis_timeout_ms});
  v("on_store_error", c.on_store_error);
}

template <class V>
void visit_fields(ApiKeyProfile& c, V&& v) {
  v("name", c.name, kRequired);
  v("key", c.key, kRequired);
  v("chain", c.chain, kRequired);
  v("skip_intent_classification", c.skip_intent_classification);
  v("boundary_action", c.boundary_action);
  v("limits", c.limits);
}

template <class V>
void visit_fields(BoundaryRule& c, V&& v) {
  v("id", c.id, kRequired);
  v("pattern", c.pattern, kRequired);
}

template <class V>
void visit_fields(BoundaryConfig& c, V&& v) {
  v("enabled", c.enabled);
  v("action", c.action);
  v("actions", c.actions);
  v("allow", c.allow);
  v("allow_patterns", c.allow_patterns);
  v("custom_rules", c.custom_rules);
}

template <class V>
void visit_fields(Config& c, V&& v) {
  v("server", c.server);
  v("llm", c.llm);
  v("routing", c.routing);
  v("text_compression", c.text_compression);
  v("image_pipeline", c.image_pipeline);
  v("tool_execution", c.tool_execution);
  v("cache", c.cache);
  v("logging", c.logging);
  v("upstreams", c.upstreams);
  v("api_key_profiles", c.api_key_profiles);
  v("boundary", c.boundary);
  v("limits", c.limits);
  v("spend", c.spend);
}

// What a present record starts from before its keys are read. Equal to the section default
// except for tool_execution.require_confirmation_for, which only a missing section sets.
template <class R>
R key_defaults() {
  return R{};
}
template <>
ToolExecutionConfig key_defaults<ToolExecutionConfig>() {
  ToolExecutionConfig c;
  c.require_confirmation_for.clear();
  return c;
}

// --- Scalars of the YAML 1.2 core schema. ---

constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

// Only plain scalars (and explicitly typed ones) are numbers or booleans; a quoted "5" is
// text.
bool is_untyped_or(const YAML::Node& node, std::string_view tag) {
  return node.IsScalar() && (node.Tag() == "?" || node.Tag() == tag);
}

std::optional<bool> core_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

struct CoreInt {
  bool negative = false;
  bool beyond_u64 = false;
  std::uint64_t magnitude = 0;
  double approx = 0;  // the value as a double, also when beyond_u64
};

bool is_digit_of(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0' < base;
  if (base == 16) return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return false;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
std::optional<CoreInt> core_int(std::string_view s) {
  CoreInt out;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (!is_digit_of(c, base)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(digit_value(c));
    const auto b = static_cast<std::uint64_t>(base);
    if (out.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / b) out.beyond_u64 = true;
    out.magnitude = out.magnitude * b + d;
    out.approx = out.approx * base + static_cast<double>(d);
  }
  if (out.negative) out.approx = -out.approx;
  return out;
}

bool is_float_text(std::string_view s) {
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

bool is_inf_text(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s == ".inf" || s == ".Inf" || s == ".INF";
}

// Whether a decimal written as `is_float_text` accepts it lies below 1 in magnitude; decides
// which way a value beyond double's range went.
bool is_below_one(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  long magnitude = 0;  // decimal exponent of the leading digit, before the written exponent
  std::size_t i = 0;
  long integer_digits = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (integer_digits > 0 || s[i] != '0') ++integer_digits;
  }
  if (integer_digits > 0) {
    magnitude = integer_digits - 1;
  } else {
    magnitude = -1;
    if (i < s.size() && s[i] == '.') ++i;
    for (; i < s.size() && s[i] == '0'; ++i) --magnitude;
  }
  const std::size_t e = s.find_first_of("eE");
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t j = e + 1;
    const bool negative = j < s.size() && s[j] == '-';
    if (j < s.size() && (s[j] == '-' || s[j] == '+')) ++j;
    for (; j < s.size(); ++j) exponent = std::min(exponent * 10 + (s[j] - '0'), 1000000L);
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent < 0;
}

// A float of the core schema (integers excluded), as a double; magnitudes beyond double's
// range come back as infinity or zero.
std::optional<double> core_float(std::string_view s) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (is_inf_text(s)) return s[0] == '-' ? -kInf : kInf;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (!is_float_text(s) || core_int(s)) return std::nullopt;
  if (s[0] == '+') s.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    const double magnitude = is_below_one(s) ? 0.0 : kInf;
    return s[0] == '-' ? -magnitude : magnitude;
  }
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// How the reader names a value it did not expect.
std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
      return "null";
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "mapping";
    case YAML::NodeType::Scalar: {
      const std::string& s = node.Scalar();
      if (node.Tag() == "?") {
        if (core_bool(s)) return fmt::format("boolean `{}`", s);
        if (core_int(s)) return fmt::format("integer `{}`", s);
        if (core_float(s)) return fmt::format("floating point `{}`", s);
      }
      return fmt::format("string {}", quoted_form(s));
    }
    case YAML::NodeType::Undefined:
      break;
  }
  return "nothing";
}

FilePosition position_of(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return {static_cast<std::uint32_t>(mark.line + 1), static_cast<std::uint32_t>(mark.column + 1)};
}

std::string join(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

// A key of a record, resolved through merge keys, with the value that applies.
struct Entry {
  std::string_view name;  // one of the record's field names
  YAML::Node value;
};

class Reader {
 public:
  // The first failure's message; set when a read returns false.
  const std::string& error() const { return error_; }

  bool read_root(const YAML::Node& root, Config& out) {
    if (root.IsNull()) {
      out = Config{};
      return true;
    }
    return read(root, "", out);
  }

 private:
  bool fail(const std::string& path, const YAML::Mark& mark, std::string_view problem) {
    error_ = path.empty() ? std::string(problem) : fmt::format("{}: {}", path, problem);
    if (!mark.is_null()) {
      error_ += fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
    }
    return false;
  }

  bool type_error(const YAML::Node& node, const std::string& path, std::string_view expected) {
    return fail(path, node.Mark(),
                fmt::format("invalid type: {}, expected {}", describe(node), expected));
  }

  // Text fields take any scalar as written; an empty value (or null) is the empty text, which
  // validation then reports where emptiness matters.
  bool read(const YAML::Node& node, const std::string& path, std::string& out) {
    if (node.IsNull()) {
      out.clear();
      return true;
    }
    if (!node.IsScalar()) return type_error(node, path, "a string");
    out = node.Scalar();
    return true;
  }

  // An optional value: null is its absence, anything else reads as the value itself.
  template <class T>
  bool read(const YAML::Node& node, const std::string& path, std::optional<T>& out) {
    if (node.IsNull()) {
      out.reset();
      return true;
    }
    T value{};
    if (!read(node, path, value)) return false;
    out = std::move(value);
    return true;
  }

  bool read(const YAML::Node& node, const std::string& path, PositionedText& out) {
    if (!read(node, path, out.text)) return false;
    out.at = position_of(node.Mark());
    return true;
  }

  bool read(const YAML::Node& node, const std::string& path, BoundaryAction& out) {
    if (node.IsScalar()) {
      if (const auto action = boundary_action_from(node.Scalar())) {
        out = *action;
        return true;
      }
    }
    return fail(path, node.Mark(),
                fmt::format("invalid value: {}, expected one of audit, redact, local, block",
                            describe(node)));
  }

  // A section that is present, even empty, turns its feature on.
  template <class Section>
  bool read_section(const YAML::Node& node, const std::string& path, std::optional<Section>& out) {
    Section section;
    if (!read(node, path, section)) return false;
    out = std::move(section);
    return true;
  }
  bool read(const YAML::Node& node, const std::string& path, std::optional<BoundaryConfig>& out) {
    return read_section(node, path, out);
  }
  bool read(const YAML::Node& node, const std::string& path, std::optional<LimitsConfig>& out) {
    return read_section(node, path, out);
  }
  bool read(const YAML::Node& node, const std::string& path, std::optional<SpendConfig>& out) {
    return read_section(node, path, out);
  }

  // `rule id: action`, in document order; a rule named twice is an error.
  bool read(const YAML::Node& node, const std::string& path, std::vector<BoundaryRuleAction>& out) {
    out.clear();
    if (node.IsNull()) return true;
    if (!node.IsMap()) return type_error(node, path, "a mapping of rule ids to actions");
    for (auto it = node.begin(); it != node.end(); ++it) {
      const YAML::Node key = it->first;
      BoundaryRuleAction entry;
      if (!read(key, path, entry.rule)) return false;
      const std::string entry_path = join(path, entry.rule.text);
      for (const BoundaryRuleAction& earlier : out) {
        if (earlier.rule.text == entry.rule.text) {
          return fail(path, key.Mark(), fmt::format("duplicate field `{}`", entry.rule.text));
        }
      }
      if (!read(it->second, entry_path, entry.action)) return false;
      out.push_back(std::move(entry));
    }
    return true;
  }

  bool read(const YAML::Node& node, const std::string& path, Price& out) {
    return read_money(node, path, out.value, 0, "a price from 0 to 1000000 per million tokens");
  }

  bool read(const YAML::Node& node, const std::string& path, MoneyLimit& out) {
    return read_money(node, path, out.value, 1, "an amount above 0 and up to 1000000");
  }

  // Exact decimals only: the scalar's text is read, never a float. A value that needs a
  // seventh decimal is refused rather than rounded. Null leaves the value absent.
  bool read_money(const YAML::Node& node, const std::string& path, std::optional<MicroUnits>& out,
                  std::uint64_t min_micros, std::string_view expected) {
    if (node.IsNull()) {
      out.reset();
      return true;
    }
    const bool numeric = is_untyped_or(node, kFloatTag) || is_untyped_or(node, kIntTag);
    if (numeric && (core_int(node.Scalar()) || core_float(node.Scalar()))) {
      const auto micros = parse_micro_units(node.Scalar(), kMaxMoneyUnits);
      if (micros && micros->value >= min_micros) {
        out = micros;
        return true;
      }
      return fail(path, node.Mark(),
                  fmt::format("invalid value: {}, expected {}, with at most six decimals",
                              describe(node), expected));
    }
    return type_error(node, path, expected);
  }

  bool read(const YAML::Node& node, const std::string& path, CountLimit& out) {
    if (node.IsNull()) {
      out.value.reset();
      return true;
    }
    constexpr std::string_view kExpected = "a positive integer up to 9223372036854775807";
    std::uint64_t value = 0;
    if (!read_unsigned(node, path, value, kExpected)) return false;
    if (value == 0 ||
        value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(
          path, node.Mark(),
          fmt::format("invalid value: integer `{}`, expected {}", node.Scalar(), kExpected));
    }
    out.value = value;
    return true;
  }

  // "memory", "sqlite" (the default file), "sqlite:PATH" or "redis://HOST:PORT[/DB]".
  bool read(const YAML::Node& node, const std::string& path, SpendStore& out) {
    if (node.IsScalar()) {
      if (auto store = spend_store_from(node.Scalar())) {
        out = std::move(*store);
        return true;
      }
    }
    return fail(path, node.Mark(),
                fmt::format("invalid value: {}, expected memory, sqlite, sqlite:PATH or "
                            "redis://HOST:PORT[/DB]",
                            describe(node)));
  }

  bool read(const YAML::Node& node, const std::string& path, OnStoreError& out) {
    if (node.IsScalar() && (node.Scalar() == "allow" || node.Scalar() == "refuse")) {
      out = node.Scalar() == "allow" ? OnStoreError::allow : OnStoreError::refuse;
      return true;
    }
    return fail(path, node.Mark(),
                fmt::format("invalid value: {}, expected one of allow, refuse", describe(node)));
  }

  bool read(const YAML::Node& node, const std::string& path, bool& out) {
    if (is_untyped_or(node, kBoolTag)) {
      if (const auto b = core_bool(node.Scalar())) {
        out = *b;
        return true;
      }
    }
    return type_error(node, path, "a boolean");
  }

  template <class U>
  bool read_unsigned(const YAML::Node& node, const std::string& path, U& out,
                     std::string_view type_name) {
    if (is_untyped_or(node, kIntTag)) {
      if (const auto i = core_int(node.Scalar())) {
        const bool fits = !i->beyond_u64 && (!i->negative || i->magnitude == 0) &&
                          i->magnitude <= std::numeric_limits<U>::max();
        if (!fits) {
          return fail(
              path, node.Mark(),
              fmt::format("invalid value: integer `{}`, expected {}", node.Scalar(), type_name));
        }
        out = static_cast<U>(i->magnitude);
        return true;
      }
    }
    return type_error(node, path, type_name);
  }

  bool read(const YAML::Node& node, const std::string& path, std::uint8_t& out) {
    return read_unsigned(node, path, out, "u8");
  }
  bool read(const YAML::Node& node, const std::string& path, std::uint32_t& out) {
    return read_unsigned(node, path, out, "u32");
  }
  bool read(const YAML::Node& node, const std::string& path, std::uint64_t& out) {
    return read_unsigned(node, path, out, "u64");
  }
  bool read(const YAML::Node& node, const std::string& path, Positive& out) {
    std::uint64_t value = 0;
    if (!read_unsigned(node, path, value, "a positive u64")) return false;
    if (value == 0) {
      return fail(
          path, node.Mark(),
          fmt::format("invalid value: integer `{}`, expected a positive u64", node.Scalar()));
    }
    out.value = value;
    return true;
  }
  bool read(const YAML::Node& node, const std::string& path, OptionalPositive& out) {
    if (node.IsNull()) {
      out.value.reset();
      return true;
    }
    std::uint64_t value = 0;
    Positive positive{value};
    if (!read(node, path, positive)) return false;
    out.value = value;
    return true;
  }

  // Integers and floats of the core schema, .inf and .nan included; finite values beyond
  // f32's range are refused rather than turned into infinity.
  bool read(const YAML::Node& node, const std::string& path, float& out) {
    if (is_untyped_or(node, kFloatTag) || is_untyped_or(node, kIntTag)) {
      const std::string& s = node.Scalar();
      std::optional<double> value;
      if (const auto i = core_int(s)) {
        value = i->approx;
      } else {
        value = core_float(s);
      }
      if (value) {
        const bool in_range = std::isnan(*value) || is_inf_text(s) ||
                              std::fabs(*value) <= std::numeric_limits<float>::max();
        if (!in_range) {
          return fail(path, node.Mark(),
                      fmt::format("invalid value: floating point `{}`, expected f32", s));
        }
        out = narrow_to_float(s, *value);
        return true;
      }
    }
    return type_error(node, path, "f32");
  }

  // Rounds the written decimal straight to float (decimal to double to float can differ in
  // the last bit); falls back to the double for forms from_chars does not take.
  static float narrow_to_float(std::string_view s, double value) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    float f = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
    if (ec == std::errc() && end == s.data() + s.size()) return f;
    return static_cast<float>(value);
  }

  // A null value is an empty list, as the key's absence would be for the optional lists.
  bool read(const YAML::Node& node, const std::string& path, std::vector<std::string>& out) {
    out.clear();
    if (node.IsNull()) return true;
    if (!node.IsSequence()) return type_error(node, path, "a sequence");
    out.reserve(node.size());
    std::size_t index = 0;
    for (const YAML::Node& element : node) {
      std::string item;
      if (!read(element, fmt::format("{}[{}]", path, index++), item)) return false;
      out.push_back(std::move(item));
    }
    return true;
  }

  // A list whose every entry passes `valid`; null leaves it absent.
  template <class Valid>
  bool read_checked_list(const YAML::Node& node, const std::string& path,
                         std::optional<std::vector<std::string>>& out, Valid valid,
                         std::string_view expected) {
    if (node.IsNull()) {
      out.reset();
      return true;
    }
    std::vector<std::string> entries;
    if (!read(node, path, entries)) return false;
    std::size_t index = 0;
    for (const YAML::Node& element : node) {
      if (!valid(entries[index])) {
        return fail(fmt::format("{}[{}]", path, index), element.Mark(),
                    fmt::format("invalid value: {}, expected {}", describe(element), expected));
      }
      ++index;
    }
    out = std::move(entries);
    return true;
  }

  bool read(const YAML::Node& node, const std::string& path, HostList& out) {
    const auto is_host = [](const std::string& entry) {
      return parse_authority(entry).has_value();
    };
    if (!read_checked_list(node, path, out.value, is_host,
                           "a host with an optional port, such as localhost or [::1]:8080")) {
      return false;
    }
    if (out.value && out.value->empty()) {
      return fail(path, node.Mark(),
                  "invalid length 0, expected at least one host (leave the key out to accept any)");
    }
    return true;
  }

  bool read(const YAML::Node& node, const std::string& path, OriginList& out) {
    const auto is_origin = [](const std::string& entry) { return parse_origin(entry).has_value(); };
    return read_checked_list(node, path, out.value, is_origin,
                             "an origin such as http://localhost:3000 (no path)");
  }

  template <class R>
  bool read(const YAML::Node& node, const std::string& path, std::vector<R>& out) {
    out.clear();
    if (node.IsNull()) return true;
    if (!node.IsSequence()) return type_error(node, path, "a sequence");
    out.reserve(node.size());
    std::size_t index = 0;
    for (const YAML::Node& element : node) {
      R item;
      if (!read(element, fmt::format("{}[{}]", path, index++), item)) return false;
      out.push_back(std::move(item));
    }
    return true;
  }

  // A record: its keys in document order (merged keys after the explicit ones), then the
  // required keys that none of them supplied. A null value reads as an empty mapping.
  template <class R>
  bool read(const YAML::Node& node, const std::string& path, R& out) {
    if (!node.IsMap() && !node.IsNull()) return type_error(node, path, "a mapping");
    out = key_defaults<R>();
    std::vector<std::string_view> names;
    visit_fields(out, [&](std::string_view name, auto&&, bool = false) { names.push_back(name); });

    std::vector<Entry> entries;
    std::vector<YAML::Node> open;
    if (!resolve_mapping(node, path, names, open, entries)) return false;

    for (const Entry& entry : entries) {
      bool ok = true;
      visit_fields(out, [&](std::string_view name, auto&& member, bool = false) {
        if (ok && name == entry.name) ok = read(entry.value, join(path, name), member);
      });
      if (!ok) return false;
    }
    bool ok = true;
    visit_fields(out, [&](std::string_view name, auto&&, bool required = false) {
      if (!ok || !required) return;
      for (const Entry& entry : entries) {
        if (entry.name == name) return;
      }
      ok = fail(path, node.Mark(), fmt::format("missing field `{}`", name));
    });
    return ok;
  }

  // The entries of `node` whose keys are among `names`, with YAML merge keys applied: an
  // explicit key overrides a merged one, and of several merged sources the earlier wins. A
  // known key written twice in one mapping is an error; unknown keys are not looked at.
  // Nothing is modified, so aliased (shared) nodes need no copying.
  bool resolve_mapping(const YAML::Node& node, const std::string& path,
                       const std::vector<std::string_view>& names, std::vector<YAML::Node>& open,
                       std::vector<Entry>& out) {
    if (node.IsNull()) return true;
    // A merge key's value and the mark of the key, where merge errors point (an alias
    // carries the mark of its anchor, which may be far away).
    std::vector<std::pair<YAML::Node, YAML::Mark>> sources;
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!open.empty() && ++merged_entries_ > kMaxMergedEntries) {
        return fail(path, node.Mark(),
                    fmt::format("invalid merge: merge keys expand to more than {} entries",
                                kMaxMergedEntries));
      }
      // it->first lives in a proxy that dies with the expression: copy the (shared) handle.
      const YAML::Node key = it->first;
      if (!key.IsScalar()) continue;
      const std::string& text = key.Scalar();
      if (text == "<<" && key.Tag() == "?") {
        sources.emplace_back(it->second, key.Mark());
        continue;
      }
      const auto name = find_name(names, text);
      if (!name) continue;
      if (find_entry(out, *name)) {
        return fail(path, key.Mark(), fmt::format("duplicate field `{}`", *name));
      }
      out.push_back({*name, it->second});
    }
    if (sources.empty()) return true;

    open.push_back(node);
    for (const auto& [source, mark] : sources) {
      if (source.IsMap()) {
        if (!merge_from(source, mark, path, names, open, out)) return false;
      } else if (source.IsSequence()) {
        for (const YAML::Node& item : source) {
          if (!item.IsMap()) return merge_type_error(item, path);
          if (!merge_from(item, mark, path, names, open, out)) return false;
        }
      } else {
        return merge_type_error(source, path);
      }
    }
    open.pop_back();
    return true;
  }

  // Adds the keys of one merge source that `out` does not have yet.
  bool merge_from(const YAML::Node& source, const YAML::Mark& merge_key, const std::string& path,
                  const std::vector<std::string_view>& names, std::vector<YAML::Node>& open,
                  std::vector<Entry>& out) {
    for (const YAML::Node& enclosing : open) {
      if (enclosing.is(source)) {
        return fail(path, merge_key, "invalid merge: a mapping merges itself");
      }
    }
    if (open.size() >= kMaxMergeDepth) {
      return fail(path, merge_key, "invalid merge: merge keys nest too deeply");
    }
    std::vector<Entry> merged;
    if (!resolve_mapping(source, path, names, open, merged)) return false;
    for (Entry& entry : merged) {
      if (!find_entry(out, entry.name)) out.push_back(std::move(entry));
    }
    return true;
  }

  bool merge_type_error(const YAML::Node& node, const std::string& path) {
    return fail(path, node.Mark(),
                fmt::format("invalid merge: {}, expected a mapping or a sequence of mappings",
                            describe(node)));
  }

  static std::optional<std::string_view> find_name(const std::vector<std::string_view>& names,
                                                   std::string_view text) {
    for (std::string_view name : names) {
      if (name == text) return name;
    }
    return std::nullopt;
  }

  static bool find_entry(const std::vector<Entry>& entries, std::string_view name) {
    for (const Entry& entry : entries) {
      if (entry.name == name) return true;
    }
    return false;
  }

  std::string error_;
  std::size_t merged_entries_ = 0;
};

std::string reader_message(const YAML::Exception& e) {
  if (e.mark.is_null()) return e.msg;
  return fmt::format("{} at line {} column {}", e.msg, e.mark.line + 1, e.mark.column + 1);
}

// Records where each document starts, nothing else.
class DocumentStarts final : public YAML::EventHandler {
 public:
  std::vector<YAML::Mark> marks;

  void OnDocumentStart(const YAML::Mark& mark) override { marks.push_back(mark); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// The file must hold at most one document. yaml-cpp 0.7 does not consume a stray token
// such as "," after a document: asking it for the next document again and again returns
// an empty one at the same place forever (YAML::LoadAll hangs). So at most three steps are
// taken, and a document starting where the previous one started is that stray token.
// Syntax errors surface here as YAML::Exception.
std::optional<std::string> check_single_document(const std::string& text) {
  std::istringstream stream(text);
  YAML::Parser parser(stream);
  DocumentStarts starts;
  for (int step = 0; step < 3 && parser.HandleNextDocument(starts); ++step) {
    const auto& marks = starts.marks;
    if (marks.size() >= 2 && marks[marks.size() - 1].pos == marks[marks.size() - 2].pos) {
      const YAML::Mark& at = marks.back();
      const auto pos = static_cast<std::size_t>(at.pos);
      const char c = pos < text.size() ? text[pos] : '\0';
      const std::string what =
          c > ' ' && c < 0x7f ? quoted_form(std::string_view(&c, 1)) : std::string("character");
      return fmt::format("unexpected {} at line {} column {}", what, at.line + 1, at.column + 1);
    }
  }
  if (starts.marks.size() >= 2) {
    const YAML::Mark& at = starts.marks[1];
    return fmt::format("the file holds more than one YAML document at line {} column {}",
                       at.line + 1, at.column + 1);
  }
  return std::nullopt;
}

}  // namespace

Result<Config, ConfigError> Config::from_yaml(std::string_view text) {
  try {
    const std::string input(text);
    if (auto error = check_single_document(input)) {
      return unexpected(ConfigError::parse(std::move(*error)));
    }
    // No document at all (an empty file, or only comments) loads as null: every default.
    const YAML::Node root = YAML::Load(input);
    Reader reader;
    Config config;
    if (!reader.read_root(root, config)) return unexpected(ConfigError::parse(reader.error()));
    return config;
  } catch (const YAML::Exception& e) {
    return unexpected(ConfigError::parse(reader_message(e)));
  } catch (const std::exception& e) {
    // yaml-cpp may surface allocation or stream failures as standard exceptions.
    return unexpected(ConfigError::parse(e.what()));
  }
}

}  // namespace tollgard::config
