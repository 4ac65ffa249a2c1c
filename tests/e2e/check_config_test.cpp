// `tollgard --check-config` through the real binary: the checks of a start without serving.
// A bad file fails the check with exactly the text and status 1 of a start that fails on it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/refusing_port.hpp"
#include "support/temp_dir.hpp"

namespace tollgard::test {
namespace {

class CheckConfigTest : public ::testing::Test {
 protected:
  // No per-user file is found: the configuration directories point into the temporary one.
  ProcessExit run(std::vector<std::string> args) const {
    return run_process(ProcessOptions{TOLLGARD_BINARY,
                                      std::move(args),
                                      dir_.path(),
                                      {{"HOME", dir_.path().string()},
                                       {"XDG_CONFIG_HOME", (dir_ / "xdg").string()},
                                       {"NO_COLOR", "1"}}});
  }

  TempDir dir_;
};

TEST_F(CheckConfigTest, AGoodFileIsReportedWithThePathLoaded) {
  dir_.write("good.yaml", "server:\n  bind: \"127.0.0.1:0\"\n");
  dir_.write("config/default.yaml", "server:\n  bind: \"[::1]:0\"\n");
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--check-config", "-c", "good.yaml"}, "configuration OK: good.yaml\n"},
      {{"-t", "--config", "good.yaml"}, "configuration OK: good.yaml\n"},
      // The search's fallback is the file named.
      {{"-t", "-c", "missing.yaml"}, "configuration OK: config/default.yaml\n"},
  };
  for (const auto& c : cases) {
    const ProcessExit exit = run(c.args);
    EXPECT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.exit_code, 0) << exit.err;
    EXPECT_EQ(exit.out, c.out);
    EXPECT_EQ(exit.err, "");
  }
}

TEST_F(CheckConfigTest, BindsNothing) {
  // A bound port that no one listens on: a start fails to bind it, the check does not try.
  const RefusingPort taken;
  dir_.write("taken.yaml", "server:\n  bind: \"127.0.0.1:" + std::to_string(taken.port()) + "\"\n");
  const ProcessExit check = run({"-t", "-c", "taken.yaml"});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(check.out, "configuration OK: taken.yaml\n");

  const ProcessExit start = run({"-c", "taken.yaml"});
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_NE(start.err.find("Address already in use"), std::string::npos) << start.err;
}

TEST_F(CheckConfigTest, ABadFileFailsWithTheTextOfAFailedStart) {
  dir_.write("syntax.yaml", "server:\n  bind: [\n");
  dir_.write("invalid.yaml", "image_pipeline:\n  jpeg_quality: 0\n");
  dir_.write("host-name.yaml", "server:\n  bind: \"localhost:8080\"\n");
  dir_.write("blocker", "a file where the log file's directory should be\n");
  dir_.write("log-file.yaml",
             "server:\n  bind: \"127.0.0.1:0\"\nlogging:\n  file: blocker/x.log\n");
  const struct {
    const char* file;
    const char* error;  // a part of the text both print on standard error
    int start_status;
  } cases[] = {
      {"missing.yaml", "Error: NotFound(\"Configuration file not found: \\\"missing.yaml\\\".", 1},
      {"syntax.yaml", "Error: Parse(YamlError(\"end of sequence flow not found at line 3 column 1",
       1},
      {"invalid.yaml",
       "Error: Validation(\"image_pipeline.jpeg_quality must be between 1 and 100\")", 1},
      {"host-name.yaml", "Error: Config(Validation(\"Invalid bind address: ", 1},
      // A start ends with the fatal status here; the check reports every failure with 1.
      {"log-file.yaml", "failed to set up the log file: ", 70},
  };
  for (const auto& c : cases) {
    const ProcessExit check = run({"--check-config", "-c", c.file});
    const ProcessExit start = run({"-c", c.file});
    EXPECT_EQ(check.exit_code, 1) << c.file;
    EXPECT_EQ(check.out, "") << c.file;
    EXPECT_NE(check.err.find(c.error), std::string::npos) << c.file << ": " << check.err;
    EXPECT_EQ(start.exit_code, c.start_status) << c.file;
    EXPECT_EQ(check.err, start.err) << c.file;
  }
}

}  // namespace
}  // namespace tollgard::test
