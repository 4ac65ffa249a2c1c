#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "config/config.hpp"

namespace tollgard::config {
namespace {

Config parse_ok(std::string_view yaml) {
  auto config = Config::from_yaml(yaml);
  if (!config) {
    ADD_FAILURE() << "unexpected error: " << config.error().display() << "\nfor:\n" << yaml;
    return Config{};
  }
  return std::move(config).value();
}

std::string parse_error(std::string_view yaml) {
  auto config = Config::from_yaml(yaml);
  if (config) {
    ADD_FAILURE() << "parsed without error:\n" << yaml;
    return {};
  }
  EXPECT_EQ(config.error().kind, ConfigError::Kind::Parse);
  return config.error().detail;
}

using Strings = std::vector<std::string>;

TEST(ConfigDefaults, AreTheDocumentedValues) {
  const Config c;
  EXPECT_EQ(c.server.bind, "127.0.0.1:8080");
  EXPECT_EQ(c.server.upstream_url, "https://api.openai.com/v1");
  EXPECT_EQ(c.server.upstream_timeout_secs, 120u);
  EXPECT_FALSE(c.server.sanitize_tools);
  EXPECT_EQ(c.server.max_upstream_body_bytes, 67108864u);
  EXPECT_EQ(c.server.shutdown_grace_secs, 30u);

  EXPECT_EQ(c.llm.endpoint, "http://localhost:8081/v1/chat/completions");
  EXPECT_EQ(c.llm.model, "qwen2-vl-7b-instruct-q4_k_m");
  EXPECT_EQ(c.llm.max_context, 8192u);
  EXPECT_EQ(c.llm.temperature, 0.1f);
  EXPECT_EQ(c.llm.top_p, 0.9f);
  EXPECT_EQ(c.llm.top_k, 40u);
  EXPECT_EQ(c.llm.repeat_penalty, 1.1f);
  EXPECT_EQ(c.llm.timeout_secs, 30u);

  EXPECT_EQ(c.routing.local_only_intents, Strings{});
  EXPECT_EQ(c.routing.remote_only_intents, Strings{});
  EXPECT_EQ(c.routing.fast_local_intents, (Strings{"SHELL", "META"}));
  EXPECT_EQ(c.routing.confidence_threshold, 0.8f);
  EXPECT_TRUE(c.routing.uncertain_fallback_to_remote);

  EXPECT_EQ(c.text_compression.max_files_in_listing, 20u);
  EXPECT_EQ(c.text_compression.max_lines_per_file, 50u);
  EXPECT_EQ(c.text_compression.max_diff_hunks, 10u);
  EXPECT_TRUE(c.text_compression.include_file_sizes);
  EXPECT_FALSE(c.text_compression.include_timestamps);

  EXPECT_TRUE(c.image_pipeline.enabled);
  EXPECT_EQ(c.image_pipeline.max_dimension, 1024u);
  EXPECT_EQ(c.image_pipeline.jpeg_quality, 75u);
  EXPECT_TRUE(c.image_pipeline.strip_metadata);
  EXPECT_EQ(c.image_pipeline.ocr_engine, "tesseract");
  EXPECT_EQ(c.image_pipeline.ocr_fallback_threshold, 0.3f);
  EXPECT_EQ(c.image_pipeline.vision_caption_max_tokens, 128u);
  EXPECT_TRUE(c.image_pipeline.drop_decorative);
  EXPECT_EQ(c.image_pipeline.allowed_extensions,
            (Strings{".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}));
  EXPECT_EQ(c.image_pipeline.ignored_directories,
            (Strings{"assets", "icons", "images", "img", "static", "public"}));

  EXPECT_TRUE(c.tool_execution.enabled);
  EXPECT_EQ(c.tool_execution.allowed_commands, (Strings{"ls", "find", "grep", "wc", "cat", "head",
                                                        "tail", "git", "dotnet", "cargo", "npm"}));
  EXPECT_EQ(c.tool_execution.command_timeout_sec, 30u);
  EXPECT_EQ(c.tool_execution.max_output_bytes, 65536u);
  EXPECT_EQ(c.tool_execution.require_confirmation_for, Strings{"rm"});

  EXPECT_TRUE(c.cache.enabled);
  EXPECT_EQ(c.cache.ttl_minutes, 60u);
  EXPECT_EQ(c.cache.similarity_threshold, 0.92f);
  EXPECT_TRUE(c.cache.image_hash_cache);
  EXPECT_EQ(c.cache.cache_dir, ".cache/tollgard");

  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.format, "pretty");
  EXPECT_EQ(c.logging.file, std::nullopt);
  EXPECT_TRUE(c.logging.include_request_id);

  EXPECT_TRUE(c.upstreams.empty());
  EXPECT_TRUE(c.api_key_profiles.empty());
}

TEST(ConfigFromYaml, DocumentsWithoutKeysGiveEveryDefault) {
  for (const char* yaml :
       {"", "\n", "# only a comment\n", "{}", "---\n", "---\n...\n", "~", "null", "unknown: 1\n"}) {
    EXPECT_EQ(parse_ok(yaml), Config{}) << "for: " << yaml;
  }
}

TEST(ConfigFromYaml, ReadsEveryKey) {
  const Config c = parse_ok(R"(
server:
  bind: "[::1]:9000"
  upstream_url: https://example.test/v1
  upstream_timeout_secs: 7
  sanitize_tools: true
  max_upstream_body_bytes: 1048576
  shutdown_grace_secs: 5
llm:
  endpoint: http://127.0.0.1:1/v1/chat/completions
  model: local-model
  max_context: 4096
  temperature: 0.7
  top_p: 0.5
  top_k: 12
  repeat_penalty: 1.25
  timeout_secs: 9
routing:
  local_only_intents: [SHELL]
  remote_only_intents: [ARCHITECTURE, REVIEW]
  fast_local_intents: [META]
  confidence_threshold: 0.65
  uncertain_fallback_to_remote: false
text_compression:
  max_files_in_listing: 1
  max_lines_per_file: 2
  max_diff_hunks: 3
  include_file_sizes: false
  include_timestamps: true
image_pipeline:
  enabled: false
  max_dimension: 4294967295
  jpeg_quality: 100
  strip_metadata: false
  ocr_engine: none
  ocr_fallback_threshold: 0.5
  vision_caption_max_tokens: 64
  drop_decorative: false
  allowed_extensions: [".tiff"]
  ignored_directories: []
tool_execution:
  enabled: false
  allowed_commands: [ls]
  command_timeout_sec: 18446744073709551615
  max_output_bytes: 1
  require_confirmation_for: [rm, mv]
cache:
  enabled: false
  ttl_minutes: 5
  similarity_threshold: 1
  image_hash_cache: false
  cache_dir: /var/cache/x
logging:
  level: debug
  format: json
  file: /tmp/tollgard.log
  include_request_id: false
upstreams:
  - name: openai
    url: https://api.openai.com/v1
    api_key: sk-1
    user_agent: agent/1
    models: [gpt-4o, gpt-4o-mini]
  - name: bare
    url: http://bare.test
api_key_profiles:
  - name: laptop
    key: k1
    chain: [bare, openai]
    skip_intent_classification: true
  - name: ci
    key: k2
    chain: []
)");
  Config e;
  e.server = {"[::1]:9000", "https://example.test/v1", 7, true, 1048576, 5};
  e.llm = {"http://127.0.0.1:1/v1/chat/completions", "local-model", 4096, 0.7f, 0.5f, 12, 1.25f, 9};
  e.routing = {{"SHELL"}, {"ARCHITECTURE", "REVIEW"}, {"META"}, 0.65f, false};
  e.text_compression = {1, 2, 3, false, true};
  e.image_pipeline = {false, 4294967295u, 100, false, "none", 0.5f, 64, false, {".tiff"}, {}};
  e.tool_execution = {false, {"ls"}, 18446744073709551615u, 1, {"rm", "mv"}};
  e.cache = {false, 5, 1.0f, false, "/var/cache/x"};
  e.logging = {"debug", "json", "/tmp/tollgard.log", false};
  e.upstreams = {
      {"openai", "https://api.openai.com/v1", "sk-1", "agent/1", {"gpt-4o", "gpt-4o-mini"}},
      {"bare", "http://bare.test", std::nullopt, std::nullopt, {}}};
  e.api_key_profiles = {{"laptop", "k1", {"bare", "openai"}, true}, {"ci", "k2", {}, false}};
  EXPECT_EQ(c, e);
}

// Whether the files can be read is validation's concern (config_validate_test.cpp).
TEST(ConfigFromYaml, CertificateBundlesAreReadWithTheirPosition) {
  const Config c = parse_ok(
      "server:\n  ca_file: /etc/corp.pem\nupstreams:\n  - name: a\n    url: https://a.test\n"
      "    ca_file: \"ca/a.pem\"\n  - {name: b, url: u, ca_file: ~}\n");
  EXPECT_EQ(c.server.ca_file, (PositionedText{"/etc/corp.pem", {2, 12}}));
  ASSERT_EQ(c.upstreams.size(), 2u);
  EXPECT_EQ(c.upstreams[0].ca_file, (PositionedText{"ca/a.pem", {6, 14}}));
  EXPECT_EQ(c.upstreams[1].ca_file, std::nullopt);
  EXPECT_EQ(parse_ok("server: {}\n").server.ca_file, std::nullopt);
  EXPECT_EQ(parse_error("server:\n  ca_file: [a]\n"),
            "server.ca_file: invalid type: sequence, expected a string at line 2 column 12");
}

TEST(ConfigFromYaml, PresentSectionTakesPerKeyDefaults) {
  const Config tools = parse_ok("tool_execution:\n  enabled: false\n");
  ToolExecutionConfig expected_tools;
  expected_tools.enabled = false;
  expected_tools.require_confirmation_for.clear();  // only a missing section lists "rm"
  EXPECT_EQ(tools.tool_execution, expected_tools);
  EXPECT_EQ(tools.tool_execution.allowed_commands.size(), 11u);

  // A section written without a value is present too.
  EXPECT_EQ(parse_ok("tool_execution:\n").tool_execution.require_confirmation_for, Strings{});
  EXPECT_EQ(parse_ok("tool_execution: {}\n").tool_execution.require_confirmation_for, Strings{});

  const Config routing = parse_ok("routing:\n  confidence_threshold: 0.5\n");
  RoutingConfig expected_routing;
  expected_routing.confidence_threshold = 0.5f;
  EXPECT_EQ(routing.routing, expected_routing);

  const Config server = parse_ok("server:\n  bind: 0.0.0.0:1\n");
  EXPECT_EQ(server.server.upstream_url, default_upstream_url());
  EXPECT_EQ(server.server.upstream_timeout_secs, 120u);
  EXPECT_EQ(server.server.max_upstream_body_bytes, 67108864u);
  EXPECT_EQ(server.llm, LlmConfig{});
}

TEST(ConfigFromYaml, NullAndEmptyValues) {
  EXPECT_EQ(parse_ok("logging:\n  file: null\n").logging.file, std::nullopt);
  EXPECT_EQ(parse_ok("logging:\n  file: ~\n").logging.file, std::nullopt);
  EXPECT_EQ(parse_ok("logging:\n  file:\n").logging.file, std::nullopt);
  EXPECT_EQ(parse_ok("logging:\n  file: \"null\"\n").logging.file, "null");
  // An empty text value is the empty text, left for validation to judge.
  EXPECT_EQ(parse_ok("server:\n  bind:\n").server.bind, "");
  EXPECT_EQ(parse_ok("upstreams:\n").upstreams.size(), 0u);
  EXPECT_EQ(parse_ok("routing:\n  fast_local_intents:\n").routing.fast_local_intents, Strings{});
}

TEST(ConfigFromYaml, StreamTimeLimitsAreAbsentUnlessSetToAPositiveNumber) {
  const Config absent = parse_ok("server:\n  upstream_timeout_secs: 5\n");
  EXPECT_EQ(absent.server.stream_idle_timeout_secs, std::nullopt);
  EXPECT_EQ(absent.server.stream_max_secs, std::nullopt);
  const Config set =
      parse_ok("server:\n  stream_idle_timeout_secs: 300\n  stream_max_secs: 3600\n");
  EXPECT_EQ(set.server.stream_idle_timeout_secs, 300u);
  EXPECT_EQ(set.server.stream_max_secs, 3600u);
  EXPECT_EQ(set.server.upstream_timeout_secs, 120u);
  const Config null = parse_ok("server:\n  stream_idle_timeout_secs: ~\n  stream_max_secs:\n");
  EXPECT_EQ(null.server, ServerConfig{});

  const struct {
    const char* yaml;
    const char* message;
  } refused[] = {
      {"server:\n  stream_idle_timeout_secs: 0\n",
       "server.stream_idle_timeout_secs: invalid value: integer `0`, expected a positive u64 at "
       "line 2 column 29"},
      {"server:\n  stream_max_secs: -1\n",
       "server.stream_max_secs: invalid value: integer `-1`, expected a positive u64 at line 2 "
       "column 20"},
      {"server:\n  stream_max_secs: 10m\n",
       "server.stream_max_secs: invalid type: string \"10m\", expected a positive u64 at line 2 "
       "column 20"},
  };
  for (const auto& c : refused) EXPECT_EQ(parse_error(c.yaml), c.message) << c.yaml;
}

TEST(ConfigFromYaml, AllowedHostsAndOriginsAreCheckedEntryByEntry) {
  const Config absent = parse_ok("server:\n  bind: 127.0.0.1:8080\n");
  EXPECT_EQ(absent.server.allowed_hosts, std::nullopt);
  EXPECT_EQ(absent.server.allowed_origins, std::nullopt);
  const Config set = parse_ok(R"(
server:
  allowed_hosts: [localhost, "127.0.0.1:8080", "[::1]"]
  allowed_origins: ["http://localhost:3000"]
)");
  EXPECT_EQ(set.server.allowed_hosts, (Strings{"localhost", "127.0.0.1:8080", "[::1]"}));
  EXPECT_EQ(set.server.allowed_origins, Strings{"http://localhost:3000"});
  // No origin at all is a list: browsers are refused, other clients served.
  EXPECT_EQ(parse_ok("server:\n  allowed_origins: []\n").server.allowed_origins, Strings{});
  EXPECT_EQ(parse_ok("server:\n  allowed_hosts: ~\n").server.allowed_hosts, std::nullopt);

  const struct {
    const char* yaml;
    const char* message;
  } refused[] = {
      {"server:\n  allowed_hosts: [localhost, \"::1\"]\n",
       "server.allowed_hosts[1]: invalid value: string \"::1\", expected a host with an optional "
       "port, such as localhost or [::1]:8080 at line 2 column 30"},
      {"server:\n  allowed_hosts:\n    - \"localhost:99999\"\n",
       "server.allowed_hosts[0]: invalid value: string \"localhost:99999\", expected a host with "
       "an optional port, such as localhost or [::1]:8080 at line 3 column 7"},
      {"server:\n  allowed_hosts: []\n",
       "server.allowed_hosts: invalid length 0, expected at least one host (leave the key out to "
       "accept any) at line 2 column 18"},
      {"server:\n  allowed_hosts: localhost\n",
       "server.allowed_hosts: invalid type: string \"localhost\", expected a sequence at line 2 "
       "column 18"},
      {"server:\n  allowed_origins: [\"http://localhost:3000/\"]\n",
       "server.allowed_origins[0]: invalid value: string \"http://localhost:3000/\", expected an "
       "origin such as http://localhost:3000 (no path) at line 2 column 21"},
      {"server:\n  allowed_origins: [\"*\"]\n",
       "server.allowed_origins[0]: invalid value: string \"*\", expected an origin such as "
       "http://localhost:3000 (no path) at line 2 column 21"},
  };
  for (const auto& c : refused) EXPECT_EQ(parse_error(c.yaml), c.message) << c.yaml;
}

TEST(ConfigFromYaml, TextFieldsTakeScalarsAsWritten) {
  const Config c = parse_ok("llm:\n  model: 123\nlogging:\n  level: true\n  format: '0.5'\n");
  EXPECT_EQ(c.llm.model, "123");
  EXPECT_EQ(c.logging.level, "true");
  EXPECT_EQ(c.logging.format, "0.5");
}

TEST(ConfigFromYaml, NumbersAndBooleansOfTheCoreSchema) {
  struct Case {
    const char* yaml;
    std::uint64_t timeout;
  };
  for (const Case& c : {Case{"0", 0}, Case{"+5", 5}, Case{"-0", 0}, Case{"0x1F", 31},
                        Case{"0o17", 15}, Case{"18446744073709551615", 18446744073709551615u}}) {
    const std::string yaml = std::string("server:\n  upstream_timeout_secs: ") + c.yaml + "\n";
    EXPECT_EQ(parse_ok(yaml).server.upstream_timeout_secs, c.timeout) << c.yaml;
  }

  struct FloatCase {
    const char* yaml;
    float value;
  };
  for (const FloatCase& c :
       {FloatCase{"0.1", 0.1f}, FloatCase{"1", 1.0f}, FloatCase{".5", 0.5f}, FloatCase{"+2.", 2.0f},
        FloatCase{"1e-3", 0.001f}, FloatCase{"-1.5E1", -15.0f}, FloatCase{"1e-60", 0.0f},
        FloatCase{".inf", std::numeric_limits<float>::infinity()},
        FloatCase{"-.Inf", -std::numeric_limits<float>::infinity()}}) {
    const std::string yaml = std::string("llm:\n  temperature: ") + c.yaml + "\n";
    EXPECT_EQ(parse_ok(yaml).llm.temperature, c.value) << c.yaml;
  }
  EXPECT_TRUE(std::isnan(parse_ok("llm:\n  top_p: .nan\n").llm.top_p));

  for (const char* text : {"true", "True", "TRUE"}) {
    EXPECT_TRUE(parse_ok(std::string("server:\n  sanitize_tools: ") + text).server.sanitize_tools);
  }
  for (const char* text : {"false", "False", "FALSE"}) {
    EXPECT_FALSE(parse_ok(std::string("cache:\n  enabled: ") + text).cache.enabled);
  }
}

TEST(ConfigFromYaml, WrongTypesAndRangesNameTheExpectedType) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  const Case cases[] = {
      {"image_pipeline:\n  jpeg_quality: 300\n",
       "image_pipeline.jpeg_quality: invalid value: integer `300`, expected u8 at line 2 column "
       "17"},
      {"image_pipeline:\n  jpeg_quality: 256\n",
       "image_pipeline.jpeg_quality: invalid value: integer `256`, expected u8 at line 2 column "
       "17"},
      {"image_pipeline:\n  max_dimension: 4294967296\n",
       "image_pipeline.max_dimension: invalid value: integer `4294967296`, expected u32 at line 2 "
       "column 18"},
      {"server:\n  upstream_timeout_secs: 18446744073709551616\n",
       "server.upstream_timeout_secs: invalid value: integer `18446744073709551616`, expected u64 "
       "at line 2 column 26"},
      {"server:\n  upstream_timeout_secs: -1\n",
       "server.upstream_timeout_secs: invalid value: integer `-1`, expected u64 at line 2 column "
       "26"},
      {"server:\n  upstream_timeout_secs: 1.5\n",
       "server.upstream_timeout_secs: invalid type: floating point `1.5`, expected u64 at line 2 "
       "column 26"},
      {"server:\n  max_upstream_body_bytes: 0\n",
       "server.max_upstream_body_bytes: invalid value: integer `0`, expected a positive u64 at "
       "line 2 column 28"},
      {"server:\n  max_upstream_body_bytes: -5\n",
       "server.max_upstream_body_bytes: invalid value: integer `-5`, expected a positive u64 at "
       "line 2 column 28"},
      {"server:\n  max_upstream_body_bytes: 1MiB\n",
       "server.max_upstream_body_bytes: invalid type: string \"1MiB\", expected a positive u64 at "
       "line 2 column 28"},
      {"server:\n  upstream_timeout_secs: \"5\"\n",
       "server.upstream_timeout_secs: invalid type: string \"5\", expected u64 at line 2 column "
       "26"},
      {"llm:\n  top_k: ten\n",
       "llm.top_k: invalid type: string \"ten\", expected u32 at line 2 column 10"},
      {"llm:\n  temperature: 1e39\n",
       "llm.temperature: invalid value: floating point `1e39`, expected f32 at line 2 column 16"},
      {"llm:\n  temperature: 1e400\n",
       "llm.temperature: invalid value: floating point `1e400`, expected f32 at line 2 column 16"},
      {"llm:\n  temperature: hot\n",
       "llm.temperature: invalid type: string \"hot\", expected f32 at line 2 column 16"},
      {"llm:\n  temperature:\n",
       "llm.temperature: invalid type: null, expected f32 at line 3 column 1"},
      {"server:\n  sanitize_tools: yes\n",
       "server.sanitize_tools: invalid type: string \"yes\", expected a boolean at line 2 column "
       "19"},
      {"server:\n  sanitize_tools: 1\n",
       "server.sanitize_tools: invalid type: integer `1`, expected a boolean at line 2 column 19"},
      {"server:\n  sanitize_tools: \"true\"\n",
       "server.sanitize_tools: invalid type: string \"true\", expected a boolean at line 2 column "
       "19"},
      {"server:\n  bind: [a]\n",
       "server.bind: invalid type: sequence, expected a string at line 2 column 9"},
      {"logging:\n  file: {a: 1}\n",
       "logging.file: invalid type: mapping, expected a string at line 2 column 9"},
      {"routing:\n  fast_local_intents: SHELL\n",
       "routing.fast_local_intents: invalid type: string \"SHELL\", expected a sequence at line 2 "
       "column 23"},
      {"routing:\n  fast_local_intents: [SHELL, [x]]\n",
       "routing.fast_local_intents[1]: invalid type: sequence, expected a string at line 2 column "
       "31"},
      {"server: 8080\n",
       "server: invalid type: integer `8080`, expected a mapping at line 1 column 9"},
      {"upstreams: {name: a}\n",
       "upstreams: invalid type: mapping, expected a sequence at line 1 column 12"},
      {"upstreams:\n  - name: a\n    url: u\n  - x\n",
       "upstreams[1]: invalid type: string \"x\", expected a mapping at line 4 column 5"},
      {"- a\n- b\n", "invalid type: sequence, expected a mapping at line 1 column 1"},
      {"hello\n", "invalid type: string \"hello\", expected a mapping at line 1 column 1"},
      // Bytes that are not UTF-8 appear escaped.
      {"llm:\n  top_k: \"\xff\"\n",
       "llm.top_k: invalid type: string \"\\xff\", expected u32 at line 2 column 10"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.yaml), c.message) << c.yaml;
}

TEST(ConfigFromYaml, DuplicateKnownKeysFailAtTheSecondKey) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  const Case cases[] = {
      {"server:\n  bind: a:1\n  bind: b:2\n", "server: duplicate field `bind` at line 3 column 3"},
      {"llm: {}\nrouting: {}\nllm: {}\n", "duplicate field `llm` at line 3 column 1"},
      {"upstreams:\n  - name: a\n    url: u\n  - name: b\n    url: u\n    name: c\n",
       "upstreams[1]: duplicate field `name` at line 6 column 5"},
      // A quoted key is the same key.
      {"server:\n  bind: a:1\n  \"bind\": b:2\n",
       "server: duplicate field `bind` at line 3 column 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.yaml), c.message) << c.yaml;

  // Keys that no record names are ignored, twice or not.
  EXPECT_EQ(parse_ok("extra: 1\nextra: 2\nserver:\n  x: 1\n  x: 2\n"), Config{});
}

TEST(ConfigFromYaml, MissingRequiredKeysNameTheKeyAndTheEntry) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  const Case cases[] = {
      {"upstreams:\n  - name: openai\n    models: [m]\n",
       "upstreams[0]: missing field `url` at line 2 column 5"},
      {"upstreams:\n  - url: http://x\n", "upstreams[0]: missing field `name` at line 2 column 5"},
      {"upstreams:\n  - name: a\n    url: u\n  - {}\n",
       "upstreams[1]: missing field `name` at line 4 column 5"},
      {"api_key_profiles:\n  - name: p\n    key: k\n",
       "api_key_profiles[0]: missing field `chain` at line 2 column 5"},
      {"api_key_profiles:\n  - name: p\n    chain: []\n",
       "api_key_profiles[0]: missing field `key` at line 2 column 5"},
      // A value error earlier in the entry is reported before the missing key.
      {"upstreams:\n  - name: [x]\n",
       "upstreams[0].name: invalid type: sequence, expected a "
       "string at line 2 column 11"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.yaml), c.message) << c.yaml;

  // An entry with a key no record names still loads.
  const Config c = parse_ok("upstreams:\n  - name: a\n    url: u\n    region: eu\n");
  ASSERT_EQ(c.upstreams.size(), 1u);
  EXPECT_EQ(c.upstreams[0].url, "u");
}

TEST(ConfigFromYaml, MergeKeysShareBlocks) {
  const Config c = parse_ok(R"(
defaults: &provider
  url: https://shared.test/v1
  user_agent: tollgard-test
  api_key: shared-key
upstreams:
  - <<: *provider
    name: one
    models: [m1]
  - <<: *provider
    name: two
    api_key: own-key
    models: [m2]
)");
  ASSERT_EQ(c.upstreams.size(), 2u);
  EXPECT_EQ(
      c.upstreams[0],
      (UpstreamConfig{"one", "https://shared.test/v1", "shared-key", "tollgard-test", {"m1"}}));
  // An explicit key overrides the merged one, wherever the merge key stands.
  EXPECT_EQ(c.upstreams[1],
            (UpstreamConfig{"two", "https://shared.test/v1", "own-key", "tollgard-test", {"m2"}}));
}

TEST(ConfigFromYaml, MergeKeyForms) {
  // Of several merged mappings the earlier wins.
  EXPECT_EQ(parse_ok("a: &a {bind: 'a:1'}\nb: &b {bind: 'b:1', upstream_url: u}\n"
                     "server:\n  <<: [*a, *b]\n")
                .server,
            (ServerConfig{"a:1", "u", 120, false}));
  // A merged mapping may merge further.
  EXPECT_EQ(parse_ok("a: &a {top_k: 1, max_context: 2}\nb: &b {<<: *a, top_k: 3}\n"
                     "llm:\n  <<: *b\n")
                .llm.top_k,
            3u);
  EXPECT_EQ(parse_ok("a: &a {top_k: 1, max_context: 2}\nb: &b {<<: *a, top_k: 3}\n"
                     "llm:\n  <<: *b\n")
                .llm.max_context,
            2u);
  // Inline mappings merge as well as aliases, also at the root.
  EXPECT_EQ(parse_ok("<<: {server: {bind: 'm:1'}}\n").server.bind, "m:1");
  EXPECT_EQ(parse_ok("<<: {server: {bind: 'm:1'}}\nserver: {bind: 'e:1'}\n").server.bind, "e:1");
  // A quoted "<<" is an ordinary key, which no record names.
  EXPECT_EQ(parse_ok("server:\n  \"<<\": {bind: 'm:1'}\n").server.bind, default_bind());
  // The anchored block is not changed by being merged.
  const Config shared = parse_ok(
      "base: &base {top_k: 1}\nllm:\n  <<: *base\n  top_k: 2\nimage_pipeline:\n"
      "  <<: *base\n");
  EXPECT_EQ(shared.llm.top_k, 2u);
  // Keys of a merged mapping are checked like explicit keys.
  EXPECT_EQ(parse_error("a: &a {top_k: 1, top_k: 2}\nllm:\n  <<: *a\n"),
            "llm: duplicate field `top_k` at line 1 column 18");
  EXPECT_EQ(parse_error("a: &a {top_k: x}\nllm:\n  <<: *a\n"),
            "llm.top_k: invalid type: string \"x\", expected u32 at line 1 column 15");
  // A merged key counts as present for the required-key check.
  EXPECT_EQ(parse_ok("u: &u {url: http://x}\nupstreams:\n  - {<<: *u, name: a}\n").upstreams[0].url,
            "http://x");
}

TEST(ConfigFromYaml, InvalidMergesFailWithoutLooping) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  const Case cases[] = {
      {"server:\n  <<: 5\n",
       "server: invalid merge: integer `5`, expected a mapping or a sequence of mappings at line 2 "
       "column 7"},
      {"server:\n  <<: [{bind: 'a:1'}, x]\n",
       "server: invalid merge: string \"x\", expected a mapping or a sequence of mappings at line "
       "2 "
       "column 23"},
      {"server: &s\n  <<: *s\n",
       "server: invalid merge: a mapping merges itself at line 2 column 3"},
      {"b: &b {<<: {<<: *b}}\nllm:\n  <<: *b\n",
       "llm: invalid merge: a mapping merges itself at line 1 column 13"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.yaml), c.message) << c.yaml;

  // Each level merges the previous one ten times: 10^12 entries if expanded naively.
  std::string yaml = "l0: &l0 {top_k: 1}\n";
  for (int level = 1; level <= 12; ++level) {
    std::string previous = "*l" + std::to_string(level - 1);
    yaml += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " {<<: [";
    for (int i = 0; i < 10; ++i) yaml += (i ? ", " : "") + previous;
    yaml += "]}\n";
  }
  yaml += "llm:\n  <<: *l12\n";
  EXPECT_NE(parse_error(yaml).find("invalid merge: merge keys expand to more than 10000 entries"),
            std::string::npos);
}

TEST(ConfigFromYaml, ReaderErrorsCarryTheirPosition) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  const Case cases[] = {
      {"server:\n  bind: [a\n", "end of sequence flow not found at line 3 column 1"},
      {"a: b: c\n", "illegal map value at line 1 column 5"},
      {"server: {}\n---\nllm: {}\n",
       "the file holds more than one YAML document at line 2 column 1"},
      {"server: *missing\n", "the referenced anchor is not defined at line 1 column 9"},
      // Stray flow indicators, on which the YAML library alone would never return.
      {",", "unexpected \",\" at line 1 column 1"},
      {"  ,\n", "unexpected \",\" at line 1 column 3"},
      {"- a\n,\n", "unexpected \",\" at line 2 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.yaml), c.message) << c.yaml;
}

TEST(ConfigFromYaml, BoundarySectionIsOffUnlessPresentAndReadsEveryKey) {
  EXPECT_FALSE(parse_ok("server: {}\n").boundary) << "no section: nothing is scanned";
  const Config empty = parse_ok("boundary:\n");
  ASSERT_TRUE(empty.boundary) << "a present section, even empty, turns the guard on";
  EXPECT_EQ(*empty.boundary, BoundaryConfig{});

  const Config c = parse_ok(
      "boundary:\n"
      "  enabled: false\n"
      "  action: block\n"
      "  actions:\n"
      "    jwt: audit\n"
      "    private-key: local\n"
      "  allow: [AKIAIOSFODNN7EXAMPLE]\n"
      "  allow_patterns: [\"sk_test_[0-9a-z]+\"]\n"
      "  custom_rules:\n"
      "    - id: acme-token\n"
      "      pattern: \"acme_[0-9a-f]{32}\"\n"
      "api_key_profiles:\n"
      "  - {name: ci, key: k, chain: [], boundary_action: redact}\n"
      "  - {name: dev, key: k2, chain: []}\n");
  ASSERT_TRUE(c.boundary);
  const BoundaryConfig& b = *c.boundary;
  EXPECT_FALSE(b.enabled);
  EXPECT_EQ(b.action, BoundaryAction::block);
  ASSERT_EQ(b.actions.size(), 2u);
  EXPECT_EQ(b.actions[0].rule.text, "jwt");
  EXPECT_EQ(b.actions[0].rule.at, (FilePosition{5, 5}));
  EXPECT_EQ(b.actions[0].action, BoundaryAction::audit);
  EXPECT_EQ(b.actions[1].rule.text, "private-key");
  EXPECT_EQ(b.actions[1].action, BoundaryAction::local);
  EXPECT_EQ(b.allow, Strings{"AKIAIOSFODNN7EXAMPLE"});
  ASSERT_EQ(b.allow_patterns.size(), 1u);
  EXPECT_EQ(b.allow_patterns[0].text, "sk_test_[0-9a-z]+");
  EXPECT_EQ(b.allow_patterns[0].at, (FilePosition{8, 20}));
  ASSERT_EQ(b.custom_rules.size(), 1u);
  EXPECT_EQ(b.custom_rules[0].id, "acme-token");
  EXPECT_EQ(b.custom_rules[0].pattern.text, "acme_[0-9a-f]{32}");
  EXPECT_EQ(b.custom_rules[0].pattern.at, (FilePosition{11, 16}));
  ASSERT_EQ(c.api_key_profiles.size(), 2u);
  EXPECT_EQ(c.api_key_profiles[0].boundary_action, BoundaryAction::redact);
  EXPECT_FALSE(c.api_key_profiles[1].boundary_action);
}

TEST(ConfigFromYaml, BoundaryErrorsNameTheKeyAndItsPosition) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  const Case cases[] = {
      {"boundary:\n  action: deny\n",
       "boundary.action: invalid value: string \"deny\", expected one of audit, redact, local, "
       "block at line 2 column 11"},
      {"boundary:\n  actions:\n    jwt: [block]\n",
       "boundary.actions.jwt: invalid value: sequence, expected one of audit, redact, local, "
       "block at line 3 column 10"},
      {"boundary:\n  actions: [jwt]\n",
       "boundary.actions: invalid type: sequence, expected a mapping of rule ids to actions at "
       "line 2 column 12"},
      {"boundary:\n  actions:\n    jwt: audit\n    jwt: block\n",
       "boundary.actions: duplicate field `jwt` at line 4 column 5"},
      {"boundary:\n  custom_rules:\n    - id: x\n",
       "boundary.custom_rules[0]: missing field `pattern` at line 3 column 7"},
      {"api_key_profiles:\n  - {name: a, key: b, chain: [], boundary_action: allow}\n",
       "api_key_profiles[0].boundary_action: invalid value: string \"allow\", expected one of "
       "audit, redact, local, block at line 2 column 51"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.yaml), c.message) << c.yaml;
}

TEST(ConfigFromYaml, SpendIsOffWithoutSectionPricesOrLimits) {
  const Config plain = parse_ok("server: {}\nupstreams:\n  - {name: a, url: u}\n");
  EXPECT_FALSE(plain.spend_enabled());
  EXPECT_EQ(plain.spend_store().kind, SpendStore::Kind::memory);
  // Any one of them turns accounting on; only the section chooses a store other than memory.
  const char* turning_on[] = {
      "spend:\n",
      "limits:\n  requests_per_minute: 5\n",
      "server:\n  output_price_per_mtok: 1\n",
      "upstreams:\n  - {name: a, url: u, input_price_per_mtok: 0}\n",
      "api_key_profiles:\n  - {name: a, key: k, chain: [], limits: {tokens_per_day: 9}}\n",
  };
  for (const char* yaml : turning_on) {
    const Config c = parse_ok(yaml);
    EXPECT_TRUE(c.spend_enabled()) << yaml;
    EXPECT_EQ(c.spend_store().kind, c.spend ? SpendStore::Kind::sqlite : SpendStore::Kind::memory)
        << yaml;
  }
  // The reference model alone prices nothing.
  EXPECT_FALSE(parse_ok("llm:\n  reference_model: gpt-4o\n").spend_enabled());
}

TEST(ConfigFromYaml, SpendKeysAreReadExactly) {
  const Config c = parse_ok(
      "server:\n"
      "  input_price_per_mtok: 2.5\n"
      "  output_price_per_mtok: 10\n"
      "llm:\n"
      "  reference_model: gpt-4o\n"
      "upstreams:\n"
      "  - {name: a, url: u, input_price_per_mtok: 0.000001, output_price_per_mtok: 1e3}\n"
      "api_key_profiles:\n"
      "  - name: ci\n"
      "    key: k\n"
      "    chain: []\n"
      "    limits: {requests_per_minute: 60, cost_per_day: 1.25, include_local: true}\n"
      "limits:\n"
      "  tokens_per_minute: 100000\n"
      "  tokens_per_day: 2000000\n"
      "spend:\n"
      "  currency: EUR\n"
      "  store: \"redis://[::1]:6380/2\"\n"
      "  redis_timeout_ms: 20\n"
      "  on_store_error: refuse\n");
  EXPECT_EQ(c.server.input_price_per_mtok, MicroUnits{2500000});
  EXPECT_EQ(c.server.output_price_per_mtok, MicroUnits{10000000});
  EXPECT_EQ(c.llm.reference_model, "gpt-4o");
  ASSERT_EQ(c.upstreams.size(), 1u);
  EXPECT_EQ(c.upstreams[0].input_price_per_mtok, MicroUnits{1});
  EXPECT_EQ(c.upstreams[0].output_price_per_mtok, MicroUnits{1000000000});
  ASSERT_TRUE(c.api_key_profiles.at(0).limits);
  const LimitsConfig& profile = *c.api_key_profiles[0].limits;
  EXPECT_EQ(profile.requests_per_minute, 60u);
  EXPECT_EQ(profile.cost_per_day, MicroUnits{1250000});
  EXPECT_TRUE(profile.include_local);
  EXPECT_FALSE(profile.tokens_per_day);
  ASSERT_TRUE(c.limits);
  EXPECT_EQ(c.limits->tokens_per_minute, 100000u);
  EXPECT_EQ(c.limits->tokens_per_day, 2000000u);
  EXPECT_FALSE(c.limits->include_local);
  ASSERT_TRUE(c.spend);
  EXPECT_EQ(c.spend->currency, "EUR");
  EXPECT_EQ(c.spend->store, (SpendStore{SpendStore::Kind::redis, "", "::1", 6380, 2}));
  EXPECT_EQ(c.spend->redis_timeout_ms, 20u);
  EXPECT_EQ(c.spend->on_store_error, OnStoreError::refuse);

  const Config section = parse_ok("spend:\n");
  ASSERT_TRUE(section.spend);
  EXPECT_EQ(*section.spend, SpendConfig{});
  EXPECT_EQ(section.spend->currency, "USD");
  EXPECT_EQ(section.spend->store, SpendStore{}) << "the default file";
  EXPECT_EQ(section.spend->store.kind, SpendStore::Kind::sqlite);
  EXPECT_EQ(section.spend->redis_timeout_ms, 50u);
  EXPECT_EQ(section.spend->on_store_error, OnStoreError::allow);
}

TEST(ConfigFromYaml, SpendStoreTexts) {
  struct Case {
    const char* text;
    std::optional<SpendStore> store;
  };
  const Case cases[] = {
      {"memory", SpendStore{SpendStore::Kind::memory, "", "", 0, 0}},
      {"sqlite", SpendStore{}},
      {"sqlite:/var/lib/tollgard/spend.db",
       SpendStore{SpendStore::Kind::sqlite, "/var/lib/tollgard/spend.db"}},
      {"sqlite:relative.db", SpendStore{SpendStore::Kind::sqlite, "relative.db"}},
      {"redis://127.0.0.1:6379", SpendStore{SpendStore::Kind::redis, "", "127.0.0.1", 6379, 0}},
      {"redis://cache.internal:7000/15",
       SpendStore{SpendStore::Kind::redis, "", "cache.internal", 7000, 15}},
      {"sqlite:", std::nullopt},
      {"Memory", std::nullopt},
      {"redis://localhost", std::nullopt},
      {"redis://:6379", std::nullopt},
      {"redis://h:0", std::nullopt},
      {"redis://h:65536", std::nullopt},
      {"redis://h:6379/", std::nullopt},
      {"redis://h:6379/x", std::nullopt},
      {"redis://::1:6379", std::nullopt},
      {"postgres://h:1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(spend_store_from(c.text), c.store) << c.text;
}

TEST(ConfigFromYaml, PricesAreExactDecimals) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> micros;
  };
  const Case cases[] = {
      {"0", 0},
      {"0.0", 0},
      {"-0", 0},
      {"2.5", 2500000},
      {"2.50", 2500000},
      {"+3", 3000000},
      {".5", 500000},
      {"5.", 5000000},
      {"0.1", 100000},  // 0.1 is no binary fraction; the text is read, not a double
      {"0.000001", 1},
      {"0.0000010", 1},
      {"1e-6", 1},
      {"15E-1", 1500000},
      {"1000000", 1000000000000},
      {"1e6", 1000000000000},
      {"999999.999999", 999999999999},
      {"0.0000001", std::nullopt},  // a seventh decimal
      {"1000000.000001", std::nullopt},
      {"1e7", std::nullopt},
      {"-0.5", std::nullopt},
      {"-1", std::nullopt},
      {"1e-1000", std::nullopt},
      {"1e1000", std::nullopt},
      {"123456789012345678901234567890", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1e", std::nullopt},
      {"0x10", std::nullopt},
      {".nan", std::nullopt},
      {".inf", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_micro_units(c.text, kMaxMoneyUnits);
    if (c.micros) {
      EXPECT_EQ(parsed, MicroUnits{*c.micros}) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text << " read as " << parsed->value;
    }
  }
}

TEST(ConfigFromYaml, SpendErrorsNameTheKeyAndItsPosition) {
  constexpr const char* kPrice =
      "expected a price from 0 to 1000000 per million tokens, with at most six decimals";
  struct Case {
    std::string yaml;
    std::string message;
  };
  const Case cases[] = {
      {"server:\n  input_price_per_mtok: -1.5\n",
       std::string("server.input_price_per_mtok: invalid value: floating point `-1.5`, ") + kPrice +
           " at line 2 column 25"},
      {"upstreams:\n  - {name: a, url: u, output_price_per_mtok: .nan}\n",
       std::string("upstreams[0].output_price_per_mtok: invalid value: floating point `.nan`, ") +
           kPrice + " at line 2 column 46"},
      {"server:\n  output_price_per_mtok: -.inf\n",
       std::string("server.output_price_per_mtok: invalid value: floating point `-.inf`, ") +
           kPrice + " at line 2 column 26"},
      {"server:\n  output_price_per_mtok: 1000001\n",
       std::string("server.output_price_per_mtok: invalid value: integer `1000001`, ") + kPrice +
           " at line 2 column 26"},
      {"server:\n  output_price_per_mtok: 0.0000001\n",
       std::string("server.output_price_per_mtok: invalid value: floating point `0.0000001`, ") +
           kPrice + " at line 2 column 26"},
      {"server:\n  input_price_per_mtok: \"2.5\"\n",
       "server.input_price_per_mtok: invalid type: string \"2.5\", expected a price from 0 to "
       "1000000 per million tokens at line 2 column 25"},
      {"limits:\n  requests_per_minute: 0\n",
       "limits.requests_per_minute: invalid value: integer `0`, expected a positive integer up to "
       "9223372036854775807 at line 2 column 24"},
      {"limits:\n  tokens_per_day: -5\n",
       "limits.tokens_per_day: invalid value: integer `-5`, expected a positive integer up to "
       "9223372036854775807 at line 2 column 19"},
      {"limits:\n  tokens_per_minute: 9223372036854775808\n",
       "limits.tokens_per_minute: invalid value: integer `9223372036854775808`, expected a "
       "positive integer up to 9223372036854775807 at line 2 column 22"},
      {"limits:\n  tokens_per_minute: 1.5\n",
       "limits.tokens_per_minute: invalid type: floating point `1.5`, expected a positive integer "
       "up to 9223372036854775807 at line 2 column 22"},
      {"api_key_profiles:\n  - {name: a, key: k, chain: [], limits: {cost_per_day: 0}}\n",
       "api_key_profiles[0].limits.cost_per_day: invalid value: integer `0`, expected an amount "
       "above 0 and up to 1000000, with at most six decimals at line 2 column 57"},
      {"limits:\n  cost_per_day: 1e9\n",
       "limits.cost_per_day: invalid value: floating point `1e9`, expected an amount above 0 and "
       "up to 1000000, with at most six decimals at line 2 column 17"},
      {"limits:\n  include_local: yes\n",
       "limits.include_local: invalid type: string \"yes\", expected a boolean at line 2 column "
       "18"},
      {"spend:\n  store: mysql://h\n",
       "spend.store: invalid value: string \"mysql://h\", expected memory, sqlite, sqlite:PATH or "
       "redis://HOST:PORT[/DB] at line 2 column 10"},
      {"spend:\n  on_store_error: ignore\n",
       "spend.on_store_error: invalid value: string \"ignore\", expected one of allow, refuse at "
       "line 2 column 19"},
      {"spend:\n  redis_timeout_ms: 0\n",
       "spend.redis_timeout_ms: invalid value: integer `0`, expected a positive u64 at line 2 "
       "column 21"},
      {"spend: [memory]\n", "spend: invalid type: sequence, expected a mapping at line 1 column 8"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.yaml), c.message) << c.yaml;
}

}  // namespace
}  // namespace tollgard::config
