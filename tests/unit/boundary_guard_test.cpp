// The guard's configuration: errors the scanner finds point at the file's line, and the action
// of a request is the strictest of its findings' actions.
#include <gtest/gtest.h>

#include "boundary/guard.hpp"

namespace tollgard::test {
namespace {

using config::BoundaryAction;

std::string compile_error(std::string_view yaml) {
  auto config = config::Config::from_yaml(yaml);
  if (!config) return "parse error: " + config.error().display();
  auto guard = boundary::Guard::compile(*config->boundary);
  if (guard) return "compiled";
  EXPECT_EQ(guard.error().kind, config::ConfigError::Kind::Validation);
  return guard.error().detail;
}

TEST(BoundaryGuardConfig, ErrorsNameTheEntryAndItsPosition) {
  EXPECT_EQ(compile_error("boundary:\n"
                          "  custom_rules:\n"
                          "    - id: ok\n"
                          "      pattern: \"ok_[0-9]{8}\"\n"
                          "    - id: broken\n"
                          "      pattern: \"broken_[0-9\"\n")
                .substr(0, 32),
            "boundary.custom_rules[1].pattern");
  EXPECT_NE(compile_error("boundary:\n"
                          "  custom_rules:\n"
                          "    - id: broken\n"
                          "      pattern: \"broken_[0-9\"\n")
                .find(" at line 4 column 16"),
            std::string::npos);
  EXPECT_NE(compile_error("boundary:\n  allow_patterns: [\"ok\", \"(unclosed\"]\n")
                .find("boundary.allow_patterns[1]: "),
            std::string::npos);
  EXPECT_EQ(compile_error("boundary:\n  actions:\n    no-such-rule: block\n"),
            "boundary.actions: no rule is named `no-such-rule` at line 3 column 5");
  EXPECT_EQ(compile_error("boundary:\n"
                          "  custom_rules:\n"
                          "    - {id: acme-token, pattern: \"acme_[0-9a-f]{32}\"}\n"
                          "  actions:\n"
                          "    acme-token: block\n"),
            "compiled")
      << "a custom rule may be given an action";
}

TEST(BoundaryGuardConfig, TheStrictestActionOfTheFindingsApplies) {
  const std::string key = "AKIA" + std::string("QWERTYUIOPASDFGH");
  const std::string custom = "acme_" + std::string(32, 'a');
  auto config = config::Config::from_yaml(
      "boundary:\n"
      "  action: redact\n"
      "  custom_rules: [{id: acme-token, pattern: \"acme_[0-9a-f]{32}\"}]\n"
      "  actions: {acme-token: local}\n");
  ASSERT_TRUE(config);
  auto guard = boundary::Guard::compile(*config->boundary);
  ASSERT_TRUE(guard) << guard.error().detail;
  auto inspect = [&](std::string text, std::optional<BoundaryAction> profile) {
    std::vector<types::ChatMessage> messages(1);
    messages[0].content = types::MessageContent(types::JsonString(text));
    auto inspection = (*guard)->inspect(messages, profile);
    EXPECT_EQ(messages[0].content.text().str(), text) << "the messages are given back";
    return inspection ? std::optional(inspection->action) : std::nullopt;
  };
  EXPECT_EQ(inspect("nothing to see", std::nullopt), std::nullopt);
  EXPECT_EQ(inspect("key " + key, std::nullopt), BoundaryAction::redact);
  EXPECT_EQ(inspect("key " + key, BoundaryAction::audit), BoundaryAction::audit);
  EXPECT_EQ(inspect("key " + key + " and " + custom, BoundaryAction::audit), BoundaryAction::local);
  EXPECT_EQ(inspect("key " + key + " and " + custom, BoundaryAction::block), BoundaryAction::block);
}

}  // namespace
}  // namespace tollgard::test
