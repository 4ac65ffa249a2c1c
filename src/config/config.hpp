#pragma once
// The service's configuration: plain value records, read-only after start-up. A
// default-constructed record is its section default (what a missing section yields); the
// loader fills a present section key by key from the same default_* functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_error.hpp"
#include "util/result.hpp"

namespace tollgard::config {

inline std::string default_bind() { return "127.0.0.1:8080"; }
inline std::string default_upstream_url() { return "https://api.openai.com/v1"; }
inline std::string default_model() { return "qwen2-vl-7b-instruct-q4_k_m"; }
inline std::string default_llm_endpoint() { return "http://localhost:8081/v1/chat/completions"; }
inline std::string default_log_level() { return "info"; }
inline std::string default_log_format() { return "pretty"; }
inline std::string default_ocr_engine() { return "tesseract"; }
inline std::string default_cache_dir() { return ".cache/tollgard"; }

inline std::vector<std::string> default_fast_local_intents() { return {"SHELL", "META"}; }
inline std::vector<std::string> default_allowed_extensions() {
  return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
}
inline std::vector<std::string> default_ignored_directories() {
  return {"assets", "icons", "images", "img", "static", "public"};
}
inline std::vector<std::string> default_allowed_commands() {
  return {"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"};
}
// Only a missing tool_execution section gets this; a present section without the key gets
// an empty list.
inline std::vector<std::string> default_require_confirmation_for() { return {"rm"}; }

// An amount of money written in the configuration as a decimal, held exactly in micro-units
// (millionths) of the currency: "2.50" is 2500000. Prices are per million tokens.
struct MicroUnits {
  std::uint64_t value = 0;

  bool operator==(const MicroUnits&) const = default;
};

// The most a price per million tokens, or a daily cost limit, may be: beyond it a value is
// taken for a mistake in the file.
inline constexpr std::uint64_t kMaxMoneyUnits = 1000000;

// The exact micro-units of a decimal text ("2.5", "0.000125", "3", "1e2"): digits with an
// optional fraction and exponent, at most six decimals after the exponent is applied, not
// negative, at most `max_units`. Absent for any other text.
std::optional<MicroUnits> parse_micro_units(std::string_view text, std::uint64_t max_units);

// Where a value stood in the configuration file (1-based), for checks made after parsing
// that must still point at the line. Zero when the value did not come from a file.
struct FilePosition {
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  bool operator==(const FilePosition&) const = default;
};

// A text value with the position it was read from.
struct PositionedText {
  std::string text;
  FilePosition at;

  bool operator==(const PositionedText&) const = default;
};

struct ServerConfig {
  std::string bind = default_bind();
  std::string upstream_url = default_upstream_url();
  std::uint64_t upstream_timeout_secs = 120;
  bool sanitize_tools = false;
  // The most bytes of an upstream answer read whole (every non-streaming flow); positive.
  std::uint64_t max_upstream_body_bytes = 64 * 1024 * 1024;
  // How long a graceful stop (SIGQUIT) lets the requests in progress finish.
  std::uint64_t shutdown_grace_secs = 30;
  // A streamed answer, when set (positive): the most seconds to wait for its head and between
  // two of its chunks, in place of upstream_timeout_secs for the whole transfer.
  std::optional<std::uint64_t> stream_idle_timeout_secs;
  // A streamed answer, when set (positive): the most seconds it lives, counted from the
  // request's arrival, fallback included.
  std::optional<std::uint64_t> stream_max_secs;
  // Browser origins allowed to use the gateway ("http://localhost:3000"), when set: CORS answers
  // name the request's origin when it is listed, and a request with any other Origin is
  // refused (403). Absent: any origin, answered "*".
  std::optional<std::vector<std::string>> allowed_origins;
  // Hosts the gateway answers for (a Host header or HTTP/2 :authority), when set: "localhost"
  // matches any port, "localhost:8080" only that one; any other host is refused (421). Never
  // empty. Absent: any host.
  std::optional<std::vector<std::string>> allowed_hosts;
  // Prices of the default upstream (upstream_url), in currency units per million tokens.
  std::optional<MicroUnits> input_price_per_mtok;
  std::optional<MicroUnits> output_price_per_mtok;
  // A PEM bundle of the certificate authorities that verify every HTTPS upstream's certificate,
  // in place of the system store, unless the upstream names its own. Absent: the system store.
  std::optional<PositionedText> ca_file;

  bool operator==(const ServerConfig&) const = default;
};

// The local OpenAI-compatible model server.
struct LlmConfig {
  std::string endpoint = default_llm_endpoint();
  std::string model = default_model();
  std::uint64_t max_context = 8192;
  float temperature = 0.1f;
  float top_p = 0.9f;
  std::uint32_t top_k = 40;
  float repeat_penalty = 1.1f;
  std::uint64_t timeout_secs = 30;
  // The remote model whose prices value the tokens the local model serves ("saved").
  std::optional<std::string> reference_model;

  bool operator==(const LlmConfig&) const = default;
};

// Only fast_local_intents and confidence_threshold take part in routing; the other three keys
// are loaded, validated and copied into the pipeline, and change no answer.
struct RoutingConfig {
  std::vector<std::string> local_only_intents;
  std::vector<std::string> remote_only_intents;
  std::vector<std::string> fast_local_intents = default_fast_local_intents();
  float confidence_threshold = 0.8f;
  bool uncertain_fallback_to_remote = true;

  bool operator==(const RoutingConfig&) const = default;
};

// The sections below up to LoggingConfig have no effect on requests: they are loaded and
// validated so that a configuration file stays valid, copied into the pipeline (state only),
// and /stats reports whether the image pipeline is enabled.
struct TextCompressionConfig {
  std::uint64_t max_files_in_listing = 20;
  std::uint64_t max_lines_per_file = 50;
  std::uint64_t max_diff_hunks = 10;
  bool include_file_sizes = true;
  bool include_timestamps = false;

  bool operator==(const TextCompressionConfig&) const = default;
};

struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  std::string ocr_engine = default_ocr_engine();
  float ocr_fallback_threshold = 0.3f;
  std::uint32_t vision_caption_max_tokens = 128;
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions = default_allowed_extensions();
  std::vector<std::string> ignored_directories = default_ignored_directories();

  bool operator==(const ImagePipelineConfig&) const = default;
};

struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands = default_allowed_commands();
  std::uint64_t command_timeout_sec = 30;
  std::uint64_t max_output_bytes = 65536;
  std::vector<std::string> require_confirmation_for = default_require_confirmation_for();

  bool operator==(const ToolExecutionConfig&) const = default;
};

struct CacheConfig {
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92f;
  bool image_hash_cache = true;
  std::string cache_dir = default_cache_dir();

  bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
  std::string level = default_log_level();
  std::string format = default_log_format();
  std::optional<std::string> file;
  bool include_request_id = true;

  bool operator==(const LoggingConfig&) const = default;
};

// What the boundary guard does with a request that holds a secret, from the mildest to the
// strictest; when one request has findings with several actions, the strictest applies.
enum class BoundaryAction {
  audit,   // send as usual; log and count the finding
  redact,  // replace each secret with a placeholder in what goes remote
  local,   // serve from the local model only; never remote, not even as a fallback
  block,   // never send it remote: a request planned remote is refused
};
std::string_view to_string(BoundaryAction action);
std::optional<BoundaryAction> boundary_action_from(std::string_view text);

// A rule of the user's own, compiled with the built-in ones.
struct BoundaryRule {
  std::string id;
  PositionedText pattern;

  bool operator==(const BoundaryRule&) const = default;
};

// The action of one rule's findings, whatever the default or the profile says.
struct BoundaryRuleAction {
  PositionedText rule;
  BoundaryAction action = BoundaryAction::redact;

  bool operator==(const BoundaryRuleAction&) const = default;
};

// The guard on secrets leaving the machine. Only a present `boundary` section turns it on.
struct BoundaryConfig {
  bool enabled = true;
  BoundaryAction action = BoundaryAction::redact;
  std::vector<BoundaryRuleAction> actions;
  // Literal values that are never findings (a project's test keys).
  std::vector<std::string> allow;
  // Patterns whose matches are never findings.
  std::vector<PositionedText> allow_patterns;
  std::vector<BoundaryRule> custom_rules;

  bool operator==(const BoundaryConfig&) const = default;
};

// One remote inference provider. name and url are required in the file.
struct UpstreamConfig {
  std::string name;
  std::string url;
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;
  std::vector<std::string> models;
  // Currency units per million tokens; absent: the tokens cost nothing.
  std::optional<MicroUnits> input_price_per_mtok;
  std::optional<MicroUnits> output_price_per_mtok;
  // The PEM bundle that verifies this upstream's certificate, in place of server.ca_file or
  // the system store.
  std::optional<PositionedText> ca_file;

  bool operator==(const UpstreamConfig&) const = default;
};

// Limits on traffic, global (the top-level `limits`) or of one key profile. Absent: no limit.
// Minutes are rolling 60-second windows, days UTC calendar days.
struct LimitsConfig {
  std::optional<std::uint64_t> requests_per_minute;
  std::optional<std::uint64_t> tokens_per_minute;
  std::optional<std::uint64_t> tokens_per_day;
  std::optional<MicroUnits> cost_per_day;
  // false: the limits count and refuse remote traffic only (what the provider keys pay for).
  bool include_local = false;

  bool operator==(const LimitsConfig&) const = default;
};

// Where the spend counters live.
struct SpendStore {
  enum class Kind { memory, sqlite, redis };
  Kind kind = Kind::sqlite;
  // sqlite: the database file; empty: the per-user state directory's
  // "tollgard/spend.sqlite3".
  std::string path;
  // redis: the server and database number.
  std::string host;
  std::uint16_t port = 0;
  std::uint32_t database = 0;

  bool operator==(const SpendStore&) const = default;
};

// The store a `spend.store` text names: "memory", "sqlite" (the default file), "sqlite:PATH" or
// "redis://HOST:PORT[/DB]" (HOST may be an IPv6 literal in brackets). Absent for other text.
std::optional<SpendStore> spend_store_from(std::string_view text);

// What the gateway does when the spend store cannot be used.
enum class OnStoreError {
  allow,   // serve anyway (counted, logged at most once a minute)
  refuse,  // answer 503
};

// The spend section. A present section turns accounting on and makes SQLite the default store.
struct SpendConfig {
  std::string currency = "USD";
  SpendStore store;
  std::uint64_t redis_timeout_ms = 50;
  OnStoreError on_store_error = OnStoreError::allow;

  bool operator==(const SpendConfig&) const = default;
};

// A client key allowed to use the service and its preferred upstreams. name, key and chain
// are required in the file.
struct ApiKeyProfile {
  std::string name;
  std::string key;
  std::vector<std::string> chain;
  bool skip_intent_classification = false;
  // Replaces the boundary guard's default action for this profile's requests.
  std::optional<BoundaryAction> boundary_action;
  // This profile's own limits, counted over its requests alone.
  std::optional<LimitsConfig> limits;

  bool operator==(const ApiKeyProfile&) const = default;
};

// Where one remote attempt goes. Copies, so it outlives nothing in the Config.
struct UpstreamSelection {
  std::string url;  // base URL; callers append "/chat/completions"
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;
  // The chosen upstream's prices: what the attempt's tokens cost.
  std::optional<MicroUnits> input_price_per_mtok;
  std::optional<MicroUnits> output_price_per_mtok;
  // The chosen upstream's own certificate bundle; absent: the outbound client's (server.ca_file,
  // else the system store).
  std::optional<std::string> ca_file;

  bool operator==(const UpstreamSelection&) const = default;
};

// The system-wide configuration file, the last candidate of Config::load's search; the
// package installs the shipped default there.
inline constexpr const char* kSystemConfigFile = "/etc/tollgard/config.yaml";

struct Config {
  ServerConfig server;
  LlmConfig llm;
  RoutingConfig routing;
  TextCompressionConfig text_compression;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution;
  CacheConfig cache;
  LoggingConfig logging;
  std::vector<UpstreamConfig> upstreams;
  // Empty: client authentication is off.
  std::vector<ApiKeyProfile> api_key_profiles;
  // Absent: no request is scanned for secrets.
  std::optional<BoundaryConfig> boundary;
  // Limits over all traffic together.
  std::optional<LimitsConfig> limits;
  // Absent: accounting runs (in memory only) when prices or limits are given.
  std::optional<SpendConfig> spend;

  bool operator==(const Config&) const = default;

  // Whether the gateway accounts for spend: a spend section, a price or a limit is configured.
  bool spend_enabled() const;
  // The store accounting uses: the section's, else memory.
  SpendStore spend_store() const;

  // Searches the given path, then "config/default.yaml", then the per-user
  // "<config dir>/tollgard/config.yaml", then the system-wide `system_file`, and loads the
  // first that exists. Runs before logging is installed, so the search records ("Using default
  // configuration from: \"…\"") are appended to `notes` (when given) for the caller to log
  // afterwards.
  static Result<Config, ConfigError> load(const std::string& path,
                                          std::vector<std::string>* notes = nullptr,
                                          const std::string& system_file = kSystemConfigFile);
  // The search of load() alone: the path of the first candidate that exists (NotFound when
  // none does), with the same notes.
  static Result<std::string, ConfigError> locate(
      const std::string& path, std::vector<std::string>* notes = nullptr,
      const std::string& system_file = kSystemConfigFile);
  // Reads (FileRead), parses (Parse) and validates (Validation) one file.
  static Result<Config, ConfigError> load_from_file(const std::string& path);
  // Parses YAML text into a Config (Parse errors only; no validation). Never throws.
  static Result<Config, ConfigError> from_yaml(std::string_view text);

  // The rules parsing cannot enforce, checked in a fixed order; the first violated rule wins.
  Result<Ok, ConfigError> validate() const;

  // The remote upstream for a model and the client's bearer token (absent when the client
  // sent none). Cannot fail; logs nothing.
  UpstreamSelection resolve_upstream(std::string_view model,
                                     std::optional<std::string_view> client_token) const;
};

}  // namespace tollgard::config
