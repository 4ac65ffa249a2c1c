/*
 * Feeds small YAML documents through parsing and then validation, and compares the resulting
 * message with the exact text expected. One table covers each rule and its limits, another the
 * certificate files named by the configuration, and the last the order in which rules are applied.
 * Validation reports a single violation, so a document that breaks several rules also pins down
 * which is checked first. The certificate cases need real files on disk; the other tables use only
 * the text.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "support/temp_dir.hpp"

namespace tollgard::config {
namespace {

// The validation text for a document, or "" when it passes.
std::string validation_of(const std::string& yaml) {
  // Parsing and validation are separate steps: from_yaml accepts values that break a rule, and
  // only validate rejects them.
  auto config = Config::from_yaml(yaml);
  if (!config) {
    // A parse failure is recorded here and also returns a text no table expects, so it cannot pass
    // for a valid document, whose result is "".
    ADD_FAILURE() << "parse failed: " << config.error().display() << "\nfor:\n" << yaml;
    return "parse failed";
  }
  auto valid = config->validate();
  if (valid) return "";
  // EXPECT is used because the fatal ASSERT macros cannot appear in a function that returns a
  // value.
  EXPECT_EQ(valid.error().kind, ConfigError::Kind::Validation);
  return valid.error().detail;
}

// Each document breaks at most one rule, so the message can only come from the rule under test;
// "{}" shows that the built-in defaults pass.
TEST(ConfigValidate, EachRule) {
  struct Case {
    const char* yaml;
    const char* text;  // "" when valid
  };
  // Ranges are tried on and just beyond their limits: 0.0 and 1.0 pass but 1.01 fails, 1 and 100
  // pass but 0 and 101 fail. NaN compares false with everything, so a check of the form "below 0
  // or above 1" would let it through. Model names are compared with case, and a repeat within one
  // upstream counts as a duplicate with the same wording as one across two.
  const Case cases[] = {
      {"{}", ""},
      {"server: {bind: ''}", "server.bind must not be empty"},
      {"server: {bind: '   '}", ""},  // blanks are not empty; the server refuses them later
      {"llm: {endpoint: ''}", "llm.endpoint must not be empty"},
      {"routing: {confidence_threshold: 0.0}", ""},
      {"routing: {confidence_threshold: 1.0}", ""},
      {"routing: {confidence_threshold: 1.01}",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"routing: {confidence_threshold: -0.1}",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"routing: {confidence_threshold: .nan}",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"routing: {confidence_threshold: .inf}",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"image_pipeline: {max_dimension: 0}", "image_pipeline.max_dimension must be greater than 0"},
      {"image_pipeline: {max_dimension: 1}", ""},
      {"image_pipeline: {jpeg_quality: 0}",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"image_pipeline: {jpeg_quality: 1}", ""},
      {"image_pipeline: {jpeg_quality: 100}", ""},
      {"image_pipeline: {jpeg_quality: 101}",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"upstreams: [{name: openai, url: ''}]", "upstreams[openai] url must not be empty"},
      {"upstreams: [{name: openai, url: ' '}]", ""},
      {"upstreams: [{name: a, url: u, models: [gpt-4o]}, {name: b, url: u, models: [gpt-4o]}]",
       "upstreams: model 'gpt-4o' is mapped to multiple upstreams"},
      {"upstreams: [{name: a, url: u, models: [gpt-4o, gpt-4o]}]",
       "upstreams: model 'gpt-4o' is mapped to multiple upstreams"},
      {"upstreams: [{name: a, url: u, models: [gpt-4o]}, {name: b, url: u, models: [GPT-4o]}]", ""},
      // Chains naming no upstream are left to upstream resolution.
      {"api_key_profiles: [{name: p, key: k, chain: [nowhere]}]", ""},
      {"spend: {currency: ''}", "spend.currency must not be empty"},
      {"spend: {currency: 'credits'}", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(validation_of(c.yaml), c.text) << c.yaml;
}

// A bundle is read at load so that a missing or unreadable file stops start-up (or a reload)
// with the key and its position, instead of failing every HTTPS request.
TEST(ConfigValidate, CertificateBundlesMustBeReadableFiles) {
  const test::TempDir dir;
  // The file holds only an opening marker and no certificate, so these cases require that a bundle
  // can be read, not that its contents are usable.
  const std::string readable = dir.write("ca.pem", "-----BEGIN CERTIFICATE-----\n").string();
  const std::string missing = (dir / "missing.pem").string();
  // A directory exists but cannot be read as a file, which separates a read check from a mere
  // existence check.
  const std::string directory = dir.path().string();
  struct Case {
    std::string yaml;
    std::string text;
  };
  const Case cases[] = {
      {"server:\n  ca_file: " + readable + "\n", ""},
      {"upstreams:\n  - {name: a, url: u, ca_file: " + readable + "}\n", ""},
      {"server:\n  ca_file: " + missing + "\n",
       "server.ca_file: cannot read \"" + missing +
           "\": No such file or directory (os error 2) at line 2 column 12"},
      {"server:\n  ca_file: " + directory + "\n",
       "server.ca_file: cannot read \"" + directory +
           "\": Is a directory (os error 21) at line 2 column 12"},
      {"server:\n  ca_file: ''\n",
       "server.ca_file: cannot read \"\": No such file or directory (os error 2) at line 2 "
       "column 12"},
      {"upstreams:\n  - {name: a, url: u, ca_file: " + readable +
           "}\n  - name: b\n    url: u\n"
           "    ca_file: " +
           missing + "\n",
       "upstreams[1].ca_file: cannot read \"" + missing +
           "\": No such file or directory (os error 2) at line 5 column 14"},
  };
  for (const Case& c : cases) EXPECT_EQ(validation_of(c.yaml), c.text) << c.yaml;
}

// The order of the rules is part of the expected behaviour, so moving a check in validate changes
// which message users see and fails here.
TEST(ConfigValidate, FirstViolatedRuleWins) {
  struct Case {
    const char* yaml;
    const char* text;
  };
  // The first five rows drop the leading violation one after another, exposing the next rule. In
  // the upstream rows an entry's url is checked before its models, and a duplicate in an earlier
  // entry is reported before an empty url in a later one. For models x, y, y, x the second y is
  // reached before the second x, so y is named.
  const Case cases[] = {
      {"server: {bind: ''}\nllm: {endpoint: ''}\nrouting: {confidence_threshold: 2}\n"
       "image_pipeline: {max_dimension: 0, jpeg_quality: 0}\nupstreams: [{name: a, url: ''}]\n",
       "server.bind must not be empty"},
      {"llm: {endpoint: ''}\nrouting: {confidence_threshold: 2}\n",
       "llm.endpoint must not be empty"},
      {"routing: {confidence_threshold: 2}\nimage_pipeline: {max_dimension: 0}\n",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"image_pipeline: {max_dimension: 0, jpeg_quality: 0}\n",
       "image_pipeline.max_dimension must be greater than 0"},
      {"image_pipeline: {jpeg_quality: 0}\nupstreams: [{name: a, url: ''}]\n",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      // Rules 6 and 7 run in one pass over the entries in file order.
      {"upstreams:\n  - {name: openai, url: '', models: [m]}\n  - {name: b, url: u, models: [m]}\n",
       "upstreams[openai] url must not be empty"},
      {"upstreams:\n  - {name: a, url: u, models: [m]}\n  - {name: b, url: u, models: [m]}\n"
       "  - {name: c, url: ''}\n",
       "upstreams: model 'm' is mapped to multiple upstreams"},
      {"upstreams:\n  - {name: a, url: u, models: [m, n]}\n  - {name: b, url: '', models: [m]}\n",
       "upstreams[b] url must not be empty"},
      {"upstreams:\n  - {name: a, url: u, models: [x, y, y, x]}\n",
       "upstreams: model 'y' is mapped to multiple upstreams"},
  };
  for (const Case& c : cases) EXPECT_EQ(validation_of(c.yaml), c.text) << c.yaml;
}

}  // namespace
}  // namespace tollgard::config
