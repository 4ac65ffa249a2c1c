// The real tollgard binary started as a process from a fresh working directory: command
// line, exit statuses, start-up errors, console lines, colours and the daily log file.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/utc_daily_file_sink.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

namespace tollgard {
namespace {

using std::chrono::system_clock;
using test::Process;
using test::ProcessExit;
using test::ProcessOptions;
using test::TempDir;

// Binds an ephemeral loopback port, so that a serving process never collides with another.
constexpr const char* kMinimalConfig = "server:\n  bind: \"127.0.0.1:0\"\n";

// A text ending in a newline yields no empty last element, so the size is the number of printed
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class AppProcessTest : public ::testing::Test {
 protected:
  // The environment is the test's own, with the per-user configuration directory inside the
  // temporary directory (so no user file is found) and colours off unless a case asks.
  ProcessOptions options(
      std::vector<std::string> args,
      std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) const {
    ProcessOptions o{TOLLGARD_BINARY,
                     std::move(args),
                     dir_.path(),
                     {{"HOME", dir_.path().string()},
                      {"XDG_CONFIG_HOME", (dir_ / "xdg").string()},
                      {"NO_COLOR", "1"}}};
    // The case's entries follow the defaults, so NO_COLOR is listed twice when a case sets it. The
    // colour test counts on the later entry taking effect, and on an empty optional leaving the
    // variable unset.
    o.env.insert(o.env.end(), env.begin(), env.end());
    return o;
  }

  // Sends no signal, so it suits command lines that end by themselves: help, version, usage errors
  // and failed start-ups.
  ProcessExit run(std::vector<std::string> args) const {
    return test::run_process(options(std::move(args)));
  }

  // Starts the service, waits until `ready` appears on standard output (or the process
  // ends), then stops it: a service that serves runs until it is signalled.
  ProcessExit start_and_stop(ProcessOptions o,
                             std::string_view ready = "Configuration loaded from") const {
    Process process = Process::start(o);
    // Whether the text appeared is not checked here; callers find out from the exit status and the
    // collected output. A ready text that the log filter hides would make this wait useless.
    process.wait_for_out(ready);
    process.signal(SIGTERM);
    return process.wait();
  }
  ProcessExit start_and_stop(std::vector<std::string> args = {}) const {
    return start_and_stop(options(std::move(args)));
  }

  static void expect_started(const ProcessExit& exit) {
    EXPECT_FALSE(exit.timed_out);
    // Both endings count as a normal stop: a clean exit after SIGTERM, or death by the signal
    // itself, which is its default action while no handler is installed.
    EXPECT_TRUE(exit.exit_code == 0 || exit.signal == SIGTERM)
        << "exit " << exit.exit_code << ", signal " << exit.signal << "\n"
        << exit.err;
  }

  TempDir dir_;
};

TEST_F(AppProcessTest, HelpAndVersionGoToStandardOutputWithStatusZero) {
  const ProcessExit help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("Local LLM preprocessor - guards the boundary between workspace and "
                          "remote inference APIs"),
            std::string::npos);
  EXPECT_NE(help.out.find("--config CONFIG"), std::string::npos) << help.out;

  const ProcessExit version = run({"-V"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "tollgard 0.1.0\n");
  EXPECT_EQ(version.err, "");
}

// The cases are an unknown option, an option without its value and a stray positional argument.
// The directory holds no configuration, so status 2 instead of 1 also shows that the arguments are
// judged before the file is looked for.
TEST_F(AppProcessTest, UsageErrorsGoToStandardErrorWithStatusTwo) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--bogus"}, {"--config"}, {"stray"}}) {
    const ProcessExit exit = run(args);
    EXPECT_EQ(exit.exit_code, 2) << args[0];
    EXPECT_EQ(exit.out, "") << args[0];
    EXPECT_NE(exit.err.find("Run with --help"), std::string::npos) << exit.err;
  }
}

TEST_F(AppProcessTest, MissingConfigurationEndsWithStatusOneBeforeAnyLogLine) {
  // Neither tollgard.yaml nor the fallback config/default.yaml exists in the fresh directory, so
  // both lookups fail.
  const ProcessExit exit = run({});
  EXPECT_EQ(exit.exit_code, 1);
  EXPECT_EQ(exit.out, "");
  // The path's quotes sit inside an already quoted message, so the output shows a backslash before
  // each of them.
  EXPECT_EQ(exit.err,
            "Error: NotFound(\"Configuration file not found: \\\"tollgard.yaml\\\". "
            "Create one from config/default.yaml\")\n");
}

TEST_F(AppProcessTest, InvalidConfigurationPrintsItsDebugRendering) {
  // The bind key is present but empty, so the file parses and the failure comes from validation.
  dir_.write("bad.yaml", "server:\n  bind: \"\"\n");
  const ProcessExit exit = run({"--config", "bad.yaml"});
  EXPECT_EQ(exit.exit_code, 1);
  EXPECT_EQ(exit.out, "");
  EXPECT_EQ(exit.err, "Error: Validation(\"server.bind must not be empty\")\n");
}

TEST_F(AppProcessTest, StartUpLinesOnStandardOutput) {
  dir_.write("tollgard.yaml", kMinimalConfig);
  const ProcessExit exit = start_and_stop();
  expect_started(exit);
  EXPECT_EQ(exit.err, "");
  const auto lines = lines_of(exit.out);
  ASSERT_GE(lines.size(), 2u) << exit.out;
  // regex_match must cover the whole line, so colour codes would break the match; the test relies
  // on NO_COLOR=1 from options(). The console layout includes the thread id, which the log file's
  // layout leaves out.
  const std::string prefix =
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ThreadId\(\d+\) tollgard: )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(prefix + R"(Starting TOLLGARD v0\.1\.0$)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(prefix + R"(Configuration loaded from: "tollgard\.yaml"$)")))
      << lines[1];
}

TEST_F(AppProcessTest, FallbackConfigurationIsNamedOnceLoggingExists) {
  dir_.write("config/default.yaml", kMinimalConfig);
  // The file named by -c does not exist, so config/default.yaml is used. That choice is made
  // before logging can be set up from the configuration, yet its notice is expected as the first
  // line.
  const ProcessExit exit = start_and_stop({"-c", "missing.yaml"});
  expect_started(exit);
  const auto lines = lines_of(exit.out);
  ASSERT_GE(lines.size(), 3u) << exit.out;
  EXPECT_NE(lines[0].find(R"(INFO ThreadId)"), std::string::npos) << lines[0];
  EXPECT_NE(
      lines[0].find(R"(tollgard::config: Using default configuration from: "config/default.yaml")"),
      std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("tollgard: Starting TOLLGARD v0.1.0"), std::string::npos) << lines[1];
  // The requested path, not the file that was loaded.
  EXPECT_NE(lines[2].find(R"(tollgard: Configuration loaded from: "missing.yaml")"),
            std::string::npos)
      << lines[2];
}

TEST_F(AppProcessTest, ColoursUnlessNoColorIsNonEmpty) {
  dir_.write("tollgard.yaml", kMinimalConfig);
  // "yes" shows that the value itself is not interpreted: a non-empty text turns colours off,
  // while an empty one counts like an unset variable.
  const struct {
    std::optional<std::string> no_color;
    bool colours;
  } cases[] = {{"1", false}, {"yes", false}, {"", true}, {std::nullopt, true}};
  for (const auto& c : cases) {
    const ProcessExit exit = start_and_stop(options({}, {{"NO_COLOR", c.no_color}}));
    expect_started(exit);
    // Without this check, a process that printed nothing would pass the cases that expect no
    // colours.
    ASSERT_NE(exit.out.find("Starting TOLLGARD"), std::string::npos);
    // 0x1B is the escape character that starts a terminal colour sequence.
    EXPECT_EQ(exit.out.find('\x1b') != std::string::npos, c.colours)
        << "NO_COLOR=" << c.no_color.value_or("(unset)") << "\n"
        << exit.out;
  }
}

TEST_F(AppProcessTest, LogLevelOptionOverridesTheConfiguration) {
  // The file hides the INFO start-up lines of the entry point. Every filter here keeps the
  // server's own start line, which tells a serving process is ready to be stopped.
  dir_.write("tollgard.yaml",
             std::string(kMinimalConfig) + "logging:\n  level: \"error,tollgard::server=info\"\n");
  // start_up_lines says whether INFO lines of the plain "tollgard" target should show. The case
  // that names just tollgard::config and tollgard::server gives that target no rule of its own, so
  // its lines stay hidden.
  const struct {
    std::vector<std::string> args;
    bool start_up_lines;
  } cases[] = {
      {{}, false},
      {{"--log-level", "debug"}, true},
      {{"-l", "tollgard=info"}, true},
      {{"-l", "tollgard::config=info,tollgard::server=info"}, false},
      // Text that is no filter expression means "info", without complaint.
      {{"--log-level", "very verbose please"}, true},
      {{"--log-level", "error,tollgard::server=info"}, false},
  };
  for (const auto& c : cases) {
    // The default ready text belongs to the lines that some of these filters hide, so the wait is
    // for the server's own line.
    const ProcessExit exit = start_and_stop(options(c.args), "Starting TOLLGARD proxy server on");
    expect_started(exit);
    EXPECT_EQ(exit.err, "");
    // The version is a needed part of the search text: the server's line also begins with
    // "Starting TOLLGARD" and would match a shorter one in every case.
    EXPECT_EQ(exit.out.find("Starting TOLLGARD v0.1.0") != std::string::npos, c.start_up_lines)
        << (c.args.empty() ? "(no option)" : c.args.back()) << "\n"
        << exit.out;
  }
}

TEST_F(AppProcessTest, CredentialsInTheConfigurationStayOutOfEveryLine) {
  namespace keys = test::keys;
  // Level trace lets the most detailed records through, so a key printed at a low level would show
  // up too. One key belongs to an upstream and the other to a client profile, which covers both
  // places where this file holds credentials.
  dir_.write("tollgard.yaml",
             std::string(kMinimalConfig) +
                 "logging:\n  level: trace\n"
                 "upstreams:\n  - name: a\n    url: http://127.0.0.1:9/v1\n    api_key: " +
                 std::string(keys::kUpstreamKeyA) +
                 "\n    models: [m1]\n"
                 "api_key_profiles:\n  - name: team\n    key: " +
                 std::string(keys::kClientKeyA) + "\n    chain: [a]\n");
  const ProcessExit exit = start_and_stop(options({}), "Starting TOLLGARD proxy server on");
  expect_started(exit);
  // Shows that there is output to search; the checks below would pass on an empty text.
  EXPECT_NE(exit.out.find("Configuration loaded from"), std::string::npos) << exit.out;
  for (std::string_view key : {keys::kUpstreamKeyA, keys::kClientKeyA}) {
    EXPECT_EQ(exit.out.find(key), std::string::npos) << exit.out;
    EXPECT_EQ(exit.err.find(key), std::string::npos) << exit.err;
  }
}

TEST_F(AppProcessTest, LogFileNamedAfterTodaysUtcDateReceivesTheLines) {
  dir_.write("tollgard.yaml", std::string(kMinimalConfig) + "logging:\n  file: tollgard.log\n");
  // The two times enclose the whole run, so the day on which the lines were written is that of
  // before or of after.
  const auto before = system_clock::now();
  const ProcessExit exit = start_and_stop();
  const auto after = system_clock::now();
  expect_started(exit);

  // Midnight may pass while the test runs: the lines are then in the next day's file.
  std::string text = dir_.read(app::UtcDailyFileSink::file_name("tollgard.log", before));
  // The names are compared so that the same file is not read twice on an ordinary day. When they
  // differ, the older file's text comes first, which keeps the start-up lines in order.
  if (app::UtcDailyFileSink::file_name("tollgard.log", after) !=
      app::UtcDailyFileSink::file_name("tollgard.log", before)) {
    text += dir_.read(app::UtcDailyFileSink::file_name("tollgard.log", after));
  }
  const auto lines = lines_of(text);
  ASSERT_GE(lines.size(), 2u) << text;
  const std::string prefix = R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tollgard: )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(prefix + R"(Starting TOLLGARD v0\.1\.0$)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(prefix + R"(Configuration loaded from: "tollgard\.yaml"$)")))
      << lines[1];
  // The console still receives every line.
  EXPECT_NE(exit.out.find("Configuration loaded from"), std::string::npos);
}

TEST_F(AppProcessTest, ALogFileThatCannotBeCreatedIsFatal) {
  // A regular file in the directory's place makes creation fail whatever rights the user running
  // the tests has, which a read-only directory would not do for root.
  dir_.write("blocker", "a file where the log file's directory should be\n");
  dir_.write("tollgard.yaml",
             std::string(kMinimalConfig) + "logging:\n  file: blocker/tollgard.log\n");
  const ProcessExit exit = run({});
  EXPECT_NE(exit.exit_code, 0);
  EXPECT_NE(exit.exit_code, -1);
  // The failure comes before the first log line, so the console stays empty as well.
  EXPECT_EQ(exit.out, "");
  EXPECT_NE(exit.err.find("failed to set up the log file"), std::string::npos) << exit.err;
  EXPECT_NE(exit.err.find("blocker/tollgard.log."), std::string::npos) << exit.err;
}

}  // namespace
}  // namespace tollgard
