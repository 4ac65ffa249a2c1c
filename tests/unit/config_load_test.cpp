/*
 * Checks which configuration file Config::load settles on and what it reports when that file is
 * absent or cannot be used. The fixture tests lay out candidate files, call load or locate, and
 * recognise the winner by its server.bind value. The expected search order is the given path,
 * config/default.yaml under the working directory, the user's file, then the system file, with a
 * note for the caller when a fallback is taken. The working directory and environment belong to
 * the whole process, so these tests cannot share it with threads that use either.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config/config.hpp"

namespace tollgard::config {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh working directory with HOME pointing into it and
// XDG_CONFIG_HOME unset; everything is put back afterwards.
class ConfigLoad : public ::testing::Test {
 protected:
  // The old directory and variables are saved before any of them changes, because TearDown can
  // only put back what was recorded here.
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable string;
    // afterwards it holds the real directory name.
    std::string pattern = (fs::temp_directory_path() / "tollgard-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    previous_cwd_ = fs::current_path();
    previous_home_ = env("HOME");
    previous_xdg_ = env("XDG_CONFIG_HOME");
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "home");
    // Relative paths in the tests resolve under work. Since home is its sibling, a user file can
    // only be reached through the environment, not by a relative lookup from here.
    fs::current_path(root_ / "work");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }

  // The process leaves the temporary tree before the tree is deleted, so later tests do not start
  // in a directory that no longer exists.
  void TearDown() override {
    fs::current_path(previous_cwd_);
    restore("HOME", previous_home_);
    restore("XDG_CONFIG_HOME", previous_xdg_);
    fs::remove_all(root_);
  }

  // Copies the value, since the pointer from getenv may become invalid at the next setenv. An
  // unset variable gives nullopt and a variable set to nothing gives an empty string; the two must
  // stay distinct to be restored faithfully.
  static std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
  // An empty optional removes the variable instead of setting it to "". The XDG cases below also
  // use this as their setter.
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  // Writes a configuration whose server.bind tells the files apart.
  static void write(const fs::path& path, const std::string& bind) {
    // The quotes make the value a YAML string whatever it holds, as long as it has no quote or
    // backslash of its own. For "given:1" the second line of the file reads bind: "given:1",
    // indented by two spaces.
    write_text(path, "server:\n  bind: \"" + bind + "\"\n");
  }
  static void write_text(const fs::path& path, const std::string& text) {
    // A bare name such as given.yaml has an empty parent path, so there is no directory to create
    // and the file lands in the working directory.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // test loads it.
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path root_;
  fs::path previous_cwd_;
  // nullopt records that the variable was unset before the test.
  std::optional<std::string> previous_home_;
  std::optional<std::string> previous_xdg_;
};

// All the fallback files exist too, so the result shows precedence and not just that the given
// file can be read. No note is expected because no fallback was taken.
TEST_F(ConfigLoad, GivenPathWinsWithoutNote) {
  write("given.yaml", "given:1");
  write("config/default.yaml", "default:1");
  write(root_ / "home/.config/tollgard/config.yaml", "user:1");
  std::vector<std::string> notes;
  const auto config = Config::load("given.yaml", &notes);
  ASSERT_TRUE(config) << config.error().debug();
  EXPECT_EQ(config->server.bind, "given:1");
  EXPECT_TRUE(notes.empty());
}

TEST_F(ConfigLoad, DefaultFileBeforeUserFile) {
  write("config/default.yaml", "default:1");
  write(root_ / "home/.config/tollgard/config.yaml", "user:1");
  std::vector<std::string> notes;
  const auto config = Config::load("missing.yaml", &notes);
  ASSERT_TRUE(config) << config.error().debug();
  EXPECT_EQ(config->server.bind, "default:1");
  EXPECT_EQ(notes,
            std::vector<std::string>{"Using default configuration from: \"config/default.yaml\""});
  // Notes are optional for the caller.
  EXPECT_TRUE(Config::load("missing.yaml"));
}

// XDG_CONFIG_HOME replaces HOME/.config only when it is an absolute path. Unset, empty and
// relative values all fall back to the file under HOME.
TEST_F(ConfigLoad, UserFileUnderHomeOrAbsoluteXdgConfigHome) {
  write(root_ / "home/.config/tollgard/config.yaml", "home:1");
  write(root_ / "xdg/tollgard/config.yaml", "xdg:1");
  // A decoy: if a relative XDG_CONFIG_HOME were honoured, this file would be found from the
  // working directory and bind would be "relative:1".
  write("relative/tollgard/config.yaml", "relative:1");

  struct Case {
    std::optional<std::string> xdg;
    std::string bind;
    fs::path file;
  };
  // The last two rows differ only in a trailing slash, yet expect the same file text in the note,
  // so joining must not produce a double slash.
  const Case cases[] = {
      {std::nullopt, "home:1", root_ / "home/.config/tollgard/config.yaml"},
      {std::string(""), "home:1", root_ / "home/.config/tollgard/config.yaml"},
      {std::string("relative"), "home:1", root_ / "home/.config/tollgard/config.yaml"},
      {(root_ / "xdg").string(), "xdg:1", root_ / "xdg/tollgard/config.yaml"},
      {(root_ / "xdg/").string(), "xdg:1", root_ / "xdg/tollgard/config.yaml"},
  };
  for (const Case& c : cases) {
    // Each row overwrites the setting of the previous one; the value from before the test stays in
    // previous_xdg_ for TearDown.
    restore("XDG_CONFIG_HOME", c.xdg);
    std::vector<std::string> notes;
    const auto config = Config::load("missing.yaml", &notes);
    ASSERT_TRUE(config) << config.error().debug();
    EXPECT_EQ(config->server.bind, c.bind) << c.xdg.value_or("(unset)");
    EXPECT_EQ(notes, std::vector<std::string>{"Using user configuration from: \"" +
                                              c.file.string() + "\""});
  }
}

TEST_F(ConfigLoad, SystemFileLastOfTheSearch) {
  // Passing the system path explicitly keeps the lookup inside the temporary tree, independent of
  // what is installed on the machine.
  const std::string system_file = (root_ / "etc/tollgard/config.yaml").string();
  write(system_file, "system:1");
  std::vector<std::string> notes;
  const auto config = Config::load("missing.yaml", &notes, system_file);
  ASSERT_TRUE(config) << config.error().debug();
  EXPECT_EQ(config->server.bind, "system:1");
  EXPECT_EQ(notes,
            std::vector<std::string>{"Using system configuration from: \"" + system_file + "\""});

  // Every earlier candidate wins over it; locate names the file the search chose.
  const struct {
    // Ordered from the weakest candidate to the strongest. Files from earlier rounds stay in
    // place, so each new one has to beat all those before it.
    fs::path file;
    std::string found;
  } earlier[] = {
      {root_ / "home/.config/tollgard/config.yaml",
       (root_ / "home/.config/tollgard/config.yaml").string()},
      {"config/default.yaml", "config/default.yaml"},
      {"missing.yaml", "missing.yaml"},
  };
  for (const auto& c : earlier) {
    write(c.file, "earlier:1");
    const auto found = Config::locate("missing.yaml", nullptr, system_file);
    ASSERT_TRUE(found) << found.error().debug();
    // The files in this loop share one bind value, so load alone could only show that the system
    // file lost; the path from locate shows which candidate won.
    EXPECT_EQ(*found, c.found);
    EXPECT_EQ(Config::load("missing.yaml", nullptr, system_file)->server.bind, "earlier:1");
  }
}

TEST_F(ConfigLoad, NothingFoundNamesTheGivenPath) {
  // A user file under an absolute XDG_CONFIG_HOME hides the one under HOME.
  write(root_ / "home/.config/tollgard/config.yaml", "home:1");
  ::setenv("XDG_CONFIG_HOME", (root_ / "empty").c_str(), 1);
  std::vector<std::string> notes;
  const auto config =
      Config::load("my \"odd\" dir\\x.yaml", &notes, (root_ / "no-system.yaml").string());
  ASSERT_FALSE(config);
  const ConfigError& e = config.error();
  EXPECT_EQ(e.kind, ConfigError::Kind::NotFound);
  // The path is quoted and escaped inside the message: a quote becomes \" and the single backslash
  // before x.yaml becomes two.
  EXPECT_EQ(e.detail,
            "Configuration file not found: \"my \\\"odd\\\" dir\\\\x.yaml\". Create one from "
            "config/default.yaml");
  // The display text puts the kind's own prefix before the detail, which is why the phrase appears
  // twice.
  EXPECT_EQ(e.display(),
            "Configuration file not found: Configuration file not found: \"my \\\"odd\\\" "
            "dir\\\\x.yaml\". Create one from config/default.yaml");
  // The debug form escapes the already escaped detail once more, so the path's single backslash
  // ends up as four.
  EXPECT_EQ(e.debug(),
            "NotFound(\"Configuration file not found: \\\"my \\\\\\\"odd\\\\\\\" "
            "dir\\\\\\\\x.yaml\\\". Create one from config/default.yaml\")");
  EXPECT_EQ(e.cause(), std::nullopt);
  EXPECT_TRUE(notes.empty());
}

// Existence is judged by the link's target: a link to nothing is passed over like a missing file,
// while a working link is read as the given path.
TEST_F(ConfigLoad, DanglingSymlinkDoesNotExist) {
  fs::create_symlink(root_ / "nowhere.yaml", "link.yaml");
  write("config/default.yaml", "default:1");
  const auto config = Config::load("link.yaml");
  ASSERT_TRUE(config) << config.error().debug();
  EXPECT_EQ(config->server.bind, "default:1");

  write("target.yaml", "target:1");
  fs::create_symlink(root_ / "work/target.yaml", "good-link.yaml");
  EXPECT_EQ(Config::load("good-link.yaml")->server.bind, "target:1");
}

// Only absence moves the search on. The valid default file is there to show that a given file
// which exists but cannot be read, parsed or validated is reported and not silently replaced.
TEST_F(ConfigLoad, FailureOfAnExistingCandidateEndsTheSearch) {
  write("config/default.yaml", "default:1");
  fs::create_directories("a-directory");
  write_text("bad-utf8.yaml", "server:\n  bind: \"\xff\xfe\"\n");
  write_text("bad-yaml.yaml", "server:\n  bind: [\n");
  write_text("invalid.yaml", "image_pipeline:\n  jpeg_quality: 0\n");

  struct Case {
    const char* path;
    ConfigError::Kind kind;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {"a-directory", ConfigError::Kind::FileRead,
       "Failed to read configuration file: Is a directory (os error 21)",
       "FileRead(IoError { code: 21, message: \"Is a directory\" })"},
      {"bad-utf8.yaml", ConfigError::Kind::FileRead,
       "Failed to read configuration file: stream did not contain valid UTF-8",
       "FileRead(IoError { message: \"stream did not contain valid UTF-8\" })"},
      {"bad-yaml.yaml", ConfigError::Kind::Parse,
       "Failed to parse configuration: end of sequence flow not found at line 3 column 1",
       "Parse(YamlError(\"end of sequence flow not found at line 3 column 1\"))"},
      {"invalid.yaml", ConfigError::Kind::Validation,
       "Invalid configuration: image_pipeline.jpeg_quality must be between 1 and 100",
       "Validation(\"image_pipeline.jpeg_quality must be between 1 and 100\")"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> notes;
    const auto config = Config::load(c.path, &notes);
    ASSERT_FALSE(config) << c.path;
    EXPECT_EQ(config.error().kind, c.kind) << c.path;
    EXPECT_EQ(config.error().display(), c.display);
    EXPECT_EQ(config.error().debug(), c.debug);
    EXPECT_TRUE(notes.empty());
  }
  // The same failure through the default file comes after its note.
  fs::remove("config/default.yaml");
  // The plain file had to be removed first, because a directory cannot be created over it. A
  // directory counts as existing, so the search stops here and reading it fails.
  fs::create_directories("config/default.yaml");
  std::vector<std::string> notes;
  const auto config = Config::load("missing.yaml", &notes);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().kind, ConfigError::Kind::FileRead);
  // The note is added before the file is read, so the caller learns which fallback failed.
  EXPECT_EQ(notes.size(), 1u);
}

// Bytes that are not valid UTF-8 appear in the message as \xff and \xfe, keeping it printable; the
// debug form then doubles those backslashes.
TEST_F(ConfigLoad, PathBytesThatAreNotUtf8AreEscaped) {
  const auto config = Config::load("bad\xff\xfe.yaml");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().debug(),
            "NotFound(\"Configuration file not found: \\\"bad\\\\xff\\\\xfe.yaml\\\". Create one "
            "from config/default.yaml\")");
}

// load_from_file does no search, so a missing file is a FileRead error carrying the system's code,
// not the NotFound that load gives when every candidate is absent.
TEST_F(ConfigLoad, MissingFileOnDirectReadIsAnIoError) {
  const auto config = Config::load_from_file("absent.yaml");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().kind, ConfigError::Kind::FileRead);
  EXPECT_EQ(config.error().display(),
            "Failed to read configuration file: No such file or directory (os error 2)");
  EXPECT_EQ(config.error().cause(), "No such file or directory (os error 2)");
  EXPECT_EQ(config.error().os_code, 2);
}

// The shipped file turns the boundary guard on with its section defaults; everything else is
// the built-in default.
TEST(ConfigShippedDefault, EqualsTheBuiltInDefaultsWithTheGuardOnAndIsValid) {
  const auto config = Config::load_from_file(TOLLGARD_SOURCE_DIR "/config/default.yaml");
  ASSERT_TRUE(config) << config.error().debug();
  Config expected;
  expected.boundary = BoundaryConfig{};
  // Compares the whole configuration, so changing a built-in default without the shipped file, or
  // the reverse, fails here.
  EXPECT_EQ(*config, expected);
  EXPECT_TRUE(expected.boundary->enabled);
  EXPECT_EQ(expected.boundary->action, BoundaryAction::redact);
}

}  // namespace
}  // namespace tollgard::config
