// The entry point's pieces in-process: command line, log filter, line format, the daily
// log file and its writer queue, logging installation and the termination-signal flush.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/args.hpp"
#include "app/log_file_writer.hpp"
#include "app/log_filter.hpp"
#include "app/log_line.hpp"
#include "app/logging.hpp"
#include "app/signal_watcher.hpp"
#include "app/utc_daily_file_sink.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "util/log_backend.hpp"

namespace tollgard::app {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using test::TempDir;

// Runs parse_args on the given words as if they followed a program name. The name is inserted
// before the pointers are taken, because inserting moves the strings and would leave earlier
// c_str() pointers dangling. The pointers borrow from `words`, which lives until the call returns.
Result<Args, EarlyExit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "tollgard");
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  return parse_args(static_cast<int>(argv.size()), argv.data());
}

// Splits on newlines and drops them, so "a\nb" and "a\nb\n" both give two lines and empty text
// gives none. A test that cares about the final newline has to compare the raw text instead.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// 2026-12-16T22:31:05.123456Z
system_clock::time_point sample_time() {
  using namespace std::chrono;
  // sys_days is midnight UTC, so the sum does not depend on the time zone of the machine that runs
  // the test.
  return sys_days{year{2026} / December / 16} + 22h + 31min + 5s + 123456us;
}

// ---- command line ----

TEST(ArgsTest, DefaultsWithoutOptions) {
  auto args = parse({});
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args->config, "tollgard.yaml");
  EXPECT_EQ(args->log_level, std::nullopt);
}

// Covers the short form, the long form with a separate word and the long form with "=", in either
// order. An option that is not given keeps its default, and the log level comes back as the raw
// text: "tollgard=debug,warn" is not interpreted at this stage.
TEST(ArgsTest, ReadsBothOptionsInEveryForm) {
  const struct {
    std::vector<std::string> words;
    std::string config;
    std::optional<std::string> log_level;
  } cases[] = {
      {{"-c", "a.yaml"}, "a.yaml", std::nullopt},
      {{"--config", "dir/b.yaml"}, "dir/b.yaml", std::nullopt},
      {{"--config=c.yaml", "-l", "debug"}, "c.yaml", "debug"},
      {{"--log-level", "tollgard=debug,warn"}, "tollgard.yaml", "tollgard=debug,warn"},
      {{"--log-level=trace", "--config", "with space.yaml"}, "with space.yaml", "trace"},
  };
  for (const auto& c : cases) {
    auto args = parse(c.words);
    ASSERT_TRUE(args.ok()) << c.words[0];
    EXPECT_EQ(args->config, c.config);
    EXPECT_EQ(args->log_level, c.log_level);
  }
}

// Help arrives through the error side of the Result, although its status is 0: ok() only says
// whether the program should go on to run. The text is searched piece by piece, so the layout may
// change without breaking the test.
TEST(ArgsTest, HelpListsDescriptionUsageAndOptionsOnStandardOutput) {
  for (const char* flag : {"-h", "--help"}) {
    auto args = parse({flag});
    ASSERT_FALSE(args.ok());
    const EarlyExit& exit = args.error();
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    for (const char* expected :
         {kDescription, "Usage", "-c,--config CONFIG", "Configuration file path", "tollgard.yaml",
          "-l,--log-level LOG_LEVEL", "Log level (trace, debug, info, warn, error)", "-V,--version",
          "-h,--help"}) {
      EXPECT_NE(exit.out.find(expected), std::string::npos) << expected << "\n" << exit.out;
    }
  }
}

TEST(ArgsTest, VersionPrintsNameAndVersion) {
  for (const char* flag : {"-V", "--version"}) {
    auto args = parse({flag});
    ASSERT_FALSE(args.ok());
    EXPECT_EQ(args.error().status, 0);
    EXPECT_EQ(args.error().out, "tollgard 0.1.0\n");
    EXPECT_EQ(args.error().err, "");
  }
}

// The cases are unknown options, options whose value is missing, and words that belong to no
// option, with and without a valid option before them. The wording of the message is left open;
// only its stream and the status are fixed.
TEST(ArgsTest, UsageErrorsGoToStandardErrorWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"-x"}, {"-c"}, {"--log-level"}, {"stray"}, {"-c", "a.yaml", "b.yaml"},
  };
  for (const auto& words : cases) {
    auto args = parse(words);
    ASSERT_FALSE(args.ok()) << words[0];
    EXPECT_EQ(args.error().status, kUsageErrorStatus) << words[0];
    EXPECT_EQ(args.error().out, "") << words[0];
    EXPECT_NE(args.error().err, "") << words[0];
  }
}

// ---- log filter ----

TEST(LogFilterTest, DecidesByLevelAndMostSpecificTargetPrefix) {
  using log::Level;
  // Each row gives a filter, the target and level of a record, and whether it shows. For example,
  // with "warn,tollgard::server=trace" the target "tollgard" is shorter than the directive's
  // prefix, so the bare "warn" applies and an info record is hidden.
  const struct {
    const char* filter;
    const char* target;
    Level level;
    bool shown;
  } cases[] = {
      {"info", "tollgard", Level::info, true},
      {"info", "anything", Level::debug, false},
      {"debug", "tollgard::server", Level::debug, true},
      {"debug", "tollgard::server", Level::trace, false},
      {"trace", "tollgard", Level::trace, true},
      {"error", "tollgard", Level::warn, false},
      {"error", "tollgard", Level::error, true},
      {"off", "tollgard", Level::error, false},
      {"DEBUG", "tollgard", Level::debug, true},
      // Directives match by target prefix; targets no directive names are off.
      {"tollgard=debug", "tollgard", Level::debug, true},
      {"tollgard=debug", "tollgard::server::chat", Level::debug, true},
      {"tollgard=debug", "hyper", Level::error, false},
      // A bare level in the list is the level of unmatched targets.
      {"warn,tollgard::server=trace", "tollgard::server", Level::trace, true},
      {"warn,tollgard::server=trace", "tollgard", Level::info, false},
      {"warn,tollgard::server=trace", "tollgard::config", Level::warn, true},
      {"tollgard::server=off,info", "tollgard::server", Level::error, false},
      {"tollgard::server=off,info", "tollgard", Level::info, true},
      // The longest matching prefix wins, whatever the order of the directives.
      {"tollgard=error,tollgard::server=debug", "tollgard::server", Level::debug, true},
      {"tollgard::server=debug,tollgard=error", "tollgard::server", Level::debug, true},
      {"tollgard::server=debug,tollgard=error", "tollgard::config", Level::info, false},
      {"tollgard::server=error,tollgard=debug", "tollgard::server", Level::info, false},
      // A later directive for the same target replaces the earlier one.
      {"tollgard=error,tollgard=debug", "tollgard", Level::debug, true},
      // Blanks around directives are ignored.
      {" tollgard = Debug , warn ", "tollgard", Level::debug, true},
      {" tollgard = Debug , warn ", "other", Level::info, false},
  };
  for (const auto& c : cases) {
    const auto filter = LogFilter::parse(c.filter);
    // Stops the test here on a failed parse, since the next line dereferences the optional.
    ASSERT_TRUE(filter.has_value()) << c.filter;
    EXPECT_EQ(filter->enabled(c.target, c.level), c.shown)
        << c.filter << " / " << c.target << " / " << static_cast<int>(c.level);
  }
}

// One bad part rejects the whole text: "info,bogus" is not read as "info". parse reports this as
// an empty optional, while parse_or_info replaces it with a filter that shows info and above for
// every target.
TEST(LogFilterTest, TextThatIsNoFilterExpressionMeansInfo) {
  for (const char* text : {"", "  ", ",", "verbose", "info,bogus", "tollgard=", "=debug",
                           "tollgard=loud", "warning", "debug;trace"}) {
    EXPECT_FALSE(LogFilter::parse(text).has_value()) << '"' << text << '"';
    const LogFilter filter = LogFilter::parse_or_info(text);
    EXPECT_TRUE(filter.enabled("tollgard", log::Level::info)) << text;
    EXPECT_TRUE(filter.enabled("anything", log::Level::warn)) << text;
    EXPECT_FALSE(filter.enabled("tollgard", log::Level::debug)) << text;
  }
}

// ---- line format ----

std::string format(const LogLine& line, LineStyle style) {
  LineBuffer out;
  format_log_line(line, style, out);
  return fmt::to_string(out);
}

// The two styles differ only in the ThreadId field. INFO has two blanks before it: one separates
// it from the timestamp, the other pads the level to five characters.
TEST(LogLineTest, ConsoleAndFileLines) {
  const LogLine line{sample_time(), log::Level::info, 4711, "tollgard", "Starting TOLLGARD v0.1.0"};
  EXPECT_EQ(
      format(line, {.thread_id = true, .ansi = false}),
      "2026-12-16T22:31:05.123456Z  INFO ThreadId(4711) tollgard: Starting TOLLGARD v0.1.0\n");
  EXPECT_EQ(format(line, {.thread_id = false, .ansi = false}),
            "2026-12-16T22:31:05.123456Z  INFO tollgard: Starting TOLLGARD v0.1.0\n");
}

// Padding to five characters keeps the targets of consecutive lines in one column. The style
// leaves out `ansi`, so this also relies on colours being off by default.
TEST(LogLineTest, LevelsAreUpperCaseAndRightAligned) {
  const struct {
    log::Level level;
    const char* text;
  } cases[] = {{log::Level::trace, "TRACE"},
               {log::Level::debug, "DEBUG"},
               {log::Level::info, " INFO"},
               {log::Level::warn, " WARN"},
               {log::Level::error, "ERROR"}};
  for (const auto& c : cases) {
    const LogLine line{sample_time(), c.level, 1, "t", "m"};
    EXPECT_EQ(format(line, {.thread_id = false}),
              std::string("2026-12-16T22:31:05.123456Z ") + c.text + " t: m\n");
  }
}

TEST(LogLineTest, TimestampIsUtcWithZeroPaddedMicroseconds) {
  using namespace std::chrono;
  // In the last row the fraction is 999999999 ns. Cut to microseconds it prints as .999999,
  // whereas rounding would carry into the next second and here even into February. That row
  // compiles only where system_clock counts nanoseconds, because chrono does not convert
  // implicitly to a coarser integer unit.
  const struct {
    system_clock::time_point time;
    const char* text;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {sys_days{year{2001} / February / 3} + 4h + 5min + 6s + 7us, "2001-02-03T04:05:06.000007Z"},
      {sys_days{year{2024} / February / 29} + 23h + 59min + 59s + 999999us,
       "2024-02-29T23:59:59.999999Z"},
      // Sub-microsecond parts are cut, never rounded into the next second.
      {sys_days{year{2025} / January / 31} + 23h + 59min + 59s + 999999999ns,
       "2025-01-31T23:59:59.999999Z"},
  };
  for (const auto& c : cases) {
    LineBuffer out;
    append_utc_timestamp(time_point_cast<system_clock::duration>(c.time), out);
    EXPECT_EQ(fmt::to_string(out), c.text);
  }
}

// The padding blank of " WARN" lies inside the coloured part, and each coloured part ends with its
// own reset. The message therefore starts in the terminal's normal style.
TEST(LogLineTest, ColoursSurroundTheFieldsButNotTheMessage) {
  const LogLine line{sample_time(), log::Level::warn, 7, "tollgard::server", "slow"};
  const std::string text = format(line, {.thread_id = true, .ansi = true});
  EXPECT_EQ(text,
            "\x1b[2m2026-12-16T22:31:05.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[2mThreadId(7) tollgard::server:\x1b[0m slow\n");
}

// The message tries to pass off its second half as a separate ERROR record. Newline, carriage
// return, escape and DEL come out as visible backslash sequences, so the whole text stays on one
// line; a tab is let through unchanged.
TEST(LogLineTest, ControlCharactersInMessagesAreEscapedSoEveryRecordIsOneLine) {
  const LogLine line{sample_time(), log::Level::info, 1, "t",
                     "model=x\n2026-01-01T00:00:00.000000Z ERROR forged\r\x1b[31mred\x7f\ttab"};
  EXPECT_EQ(format(line, {.thread_id = false}),
            "2026-12-16T22:31:05.123456Z  INFO t: model=x\\n2026-01-01T00:00:00.000000Z ERROR "
            "forged\\r\\x1b[31mred\\x7f\ttab\n");
}

// ---- daily file ----

spdlog::details::log_msg record_at(system_clock::time_point time, std::string_view message,
                                   log::Level level = log::Level::info) {
  // The record only refers to `message`, as spdlog's log_msg holds views, so the text must outlive
  // the record's use. Any level other than info becomes err here.
  return spdlog::details::log_msg(
      time, spdlog::source_loc{}, "tollgard",
      level == log::Level::info ? spdlog::level::info : spdlog::level::err, message);
}

// The date is appended to the whole base path, so a directory in it stays in place. The first time
// is one minute before midnight UTC and must still carry the old day.
TEST(UtcDailyFileSinkTest, NamesTheFileAfterTheUtcDay) {
  using namespace std::chrono;
  EXPECT_EQ(UtcDailyFileSink::file_name("tollgard.log",
                                        sys_days{year{2025} / January / 31} + 23h + 59min),
            "tollgard.log.2025-01-31");
  EXPECT_EQ(UtcDailyFileSink::file_name("logs/app", sys_days{year{2025} / February / 1}),
            "logs/app.2025-02-01");
}

TEST(UtcDailyFileSinkTest, RollsOverAtUtcMidnightByEachRecordsTime) {
  using namespace std::chrono;
  TempDir dir;
  const auto base = (dir / "app.log").string();
  const auto before = time_point_cast<system_clock::duration>(sys_days{year{2025} / January / 31} +
                                                              23h + 59min + 59s + 999999us);
  // One microsecond after 23:59:59.999999 is exactly midnight, so the first instant of a day has
  // to go into the new file.
  const auto after = before + 1us;

  UtcDailyFileSink sink(base, {.thread_id = false, .ansi = false});
  // Opening the first day's file explicitly returns a failure as a Result; log() has no return
  // value to report one with.
  ASSERT_TRUE(sink.open_day(before).ok());
  sink.log(record_at(before, "before midnight"));
  sink.log(record_at(after, "after midnight"));
  // A second record of the new day must append to the file that the rollover opened, not start it
  // again.
  sink.log(record_at(after + 1h, "later", log::Level::error));
  sink.flush();

  EXPECT_EQ(dir.read("app.log.2025-01-31"),
            "2025-01-31T23:59:59.999999Z  INFO tollgard: before midnight\n");
  EXPECT_EQ(dir.read("app.log.2025-02-01"),
            "2025-02-01T00:00:00.000000Z  INFO tollgard: after midnight\n"
            "2025-02-01T01:00:00.000000Z ERROR tollgard: later\n");
}

// A restart on the same day must not lose the earlier run's lines, so the sink has to open the
// file for appending without truncating it.
TEST(UtcDailyFileSinkTest, AppendsToTheDaysExistingFile) {
  using namespace std::chrono;
  TempDir dir;
  dir.write("app.log.2025-03-01", "earlier run\n");
  const auto time = time_point_cast<system_clock::duration>(sys_days{year{2025} / March / 1} + 12h);
  UtcDailyFileSink sink((dir / "app.log").string(), {.thread_id = false, .ansi = false});
  ASSERT_TRUE(sink.open_day(time).ok());
  sink.log(record_at(time, "this run"));
  sink.flush();
  EXPECT_EQ(dir.read("app.log.2025-03-01"),
            "earlier run\n2025-03-01T12:00:00.000000Z  INFO tollgard: this run\n");
}

// A regular file in the place of a parent directory makes creation fail for every user. Missing
// permissions would not do, since root passes them.
TEST(UtcDailyFileSinkTest, AFileThatCannotBeCreatedIsAnErrorNamingIt) {
  TempDir dir;
  dir.write("blocker", "a regular file where a directory is needed");
  UtcDailyFileSink sink((dir / "blocker" / "app.log").string(), {});
  auto opened = sink.open_day(system_clock::now());
  ASSERT_FALSE(opened.ok());
  // The expected text stops before the date, which depends on the day the test runs.
  EXPECT_NE(opened.error().find("blocker/app.log."), std::string::npos) << opened.error();
}

// ---- writer queue ----

// Records every message; while closed, the first write blocks until the gate opens, so a
// test can hold the writer thread in the middle of a batch. The state outlives the sink,
// which the writer owns and destroys.
struct SinkState {
  // Guards every other field. The writer thread and the test thread both use them, so direct reads
  // in a test need this lock too.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  // Set by the first write and never cleared, so wait_until_entered() can only be used to wait for
  // the first record.
  bool entered = false;
  int flushes = 0;
  std::vector<std::string> messages;

  void wait_until_entered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  void set_open() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
  // Returns a copy, so the caller compares it without holding the lock that the writer thread
  // needs.
  std::vector<std::string> written() {
    std::lock_guard lock(mutex);
    return messages;
  }
};

class GatedSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit GatedSink(std::shared_ptr<SinkState> state) : state_(std::move(state)) {}

 protected:
  // Announces itself before it waits at the gate. In the other order, a test waiting for `entered`
  // with the gate closed would wait for ever, as would the writer.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::unique_lock lock(state_->mutex);
    state_->entered = true;
    state_->changed.notify_all();
    // Waiting releases the mutex, which lets the test call set_open() and written() while the
    // writer thread is held here.
    state_->changed.wait(lock, [&] { return state_->open; });
    // The payload is a view into the record, so the text is copied to stay readable after the
    // record is gone.
    state_->messages.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {
    std::lock_guard lock(state_->mutex);
    ++state_->flushes;
  }

 private:
  std::shared_ptr<SinkState> state_;
};

// The gate is set before a sink exists, so with `open` false not even the first record can slip
// through.
std::shared_ptr<SinkState> sink_state(bool open) {
  auto state = std::make_shared<SinkState>();
  state->open = open;
  return state;
}

TEST(LogFileWriterTest, FlushReturnsOnceEveryQueuedRecordIsWrittenInOrder) {
  auto state = sink_state(true);
  // The queue has room for more than the 3000 records pushed below, so each push must succeed even
  // if the writer thread does not run in the meantime.
  LogFileWriter writer(std::make_unique<GatedSink>(state), 4096);
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    expected.push_back(fmt::format("record {}", i));
    ASSERT_TRUE(writer.push(record_at(system_clock::now(), expected.back())));
  }
  ASSERT_TRUE(writer.flush(60s));
  EXPECT_EQ(state->written(), expected);
  // flushes is read directly and therefore under the lock. written() has already released it by
  // now; calling it below this line would lock the same mutex twice.
  std::lock_guard lock(state->mutex);
  EXPECT_GE(state->flushes, 1);
}

TEST(LogFileWriterTest, AFullQueueDropsNewRecordsInsteadOfBlockingAndSaysSo) {
  auto state = sink_state(false);
  LogFileWriter writer(std::make_unique<GatedSink>(state), 4);

  ASSERT_TRUE(writer.push(record_at(system_clock::now(), "first")));
  state->wait_until_entered();  // the writer holds "first" and is stuck on the disk
  std::vector<bool> accepted;
  // The writer has taken "first" out of the queue, so all four places are free: r0 to r3 fit and
  // r4 to r9 are refused. Each text is a temporary that dies with its push, so the queue must keep
  // its own copy.
  for (int i = 0; i < 10; ++i) {
    accepted.push_back(writer.push(record_at(system_clock::now(), fmt::format("r{}", i))));
  }
  EXPECT_EQ(accepted,
            (std::vector<bool>{true, true, true, true, false, false, false, false, false, false}));

  // A stuck disk cannot hold the flushing thread beyond its limit.
  EXPECT_FALSE(writer.flush(20ms));

  state->set_open();
  ASSERT_TRUE(writer.flush(60s));
  // The refused records are not lost silently: 10 pushes less 4 accepted leaves 6, reported in one
  // extra line after the records that did get in.
  EXPECT_EQ(state->written(),
            (std::vector<std::string>{
                "first", "r0", "r1", "r2", "r3",
                "6 log lines were dropped: the log file writer could not keep up"}));
}

// "a" is held inside the sink while "b" and "c" are still queued when the block ends, so the
// destructor has to deal with both a write in progress and a backlog.
TEST(LogFileWriterTest, DestructionWritesWhatIsStillQueued) {
  auto state = sink_state(false);
  {
    LogFileWriter writer(std::make_unique<GatedSink>(state), 16);
    ASSERT_TRUE(writer.push(record_at(system_clock::now(), "a")));
    state->wait_until_entered();
    ASSERT_TRUE(writer.push(record_at(system_clock::now(), "b")));
    ASSERT_TRUE(writer.push(record_at(system_clock::now(), "c")));
    // Must come before the closing brace: a destructor that waits for the queued lines could never
    // finish behind a closed gate.
    state->set_open();
  }
  EXPECT_EQ(state->written(), (std::vector<std::string>{"a", "b", "c"}));
}

// ---- installation ----

std::string todays_file(const TempDir& dir, const std::string& base, system_clock::time_point from,
                        system_clock::time_point to) {
  // Midnight may pass during the test: the lines then continue in the next day's file.
  const auto first = dir.read(UtcDailyFileSink::file_name(base, from));
  // When both times fall on the same day the second part stays empty; reading the same file again
  // would count every line twice.
  const auto second =
      UtcDailyFileSink::file_name(base, to) == UtcDailyFileSink::file_name(base, from)
          ? std::string()
          : dir.read(UtcDailyFileSink::file_name(base, to));
  return first + second;
}

TEST(LoggingTest, InstalledFilterDecidesWhatObserversAndTheFileSee) {
  TempDir dir;
  // Taken before logging is installed, so that the day of the file opened at installation is
  // covered even if midnight follows at once.
  const auto start = system_clock::now();
  ASSERT_TRUE(install_logging({.filter = "warn,tollgard::server=debug",
                               .file = (dir / "obs.log").string(),
                               .ansi = false})
                  .ok());
  std::vector<std::string> seen;
  // The observer holds a reference to `seen`, so it has to be removed before this test returns. It
  // is called with the formatted message, and only for records that the filter lets through.
  log::set_observer([&](std::string_view target, log::Level, std::string_view message) {
    seen.push_back(std::string(target) + " " + std::string(message));
  });
  log::info(log::kMainTarget, "hidden {}", 1);
  log::warn(log::kMainTarget, "shown {}", 2);
  log::debug(log::kServerTarget, "shown {}", 3);
  log::trace(log::kServerTarget, "hidden {}", 4);
  log::set_observer({});
  // Logged with no observer set: the file must receive it, while `seen` stays at two entries.
  log::error(log::kMainTarget, "after the observer left");
  // Lines reach the file through a writer thread, so reading it without this flush could miss
  // some.
  ASSERT_TRUE(log::flush(60s));

  EXPECT_EQ(seen, (std::vector<std::string>{"tollgard shown 2", "tollgard::server shown 3"}));
  const auto lines =
      lines_of(todays_file(dir, (dir / "obs.log").string(), start, system_clock::now()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" WARN tollgard: shown 2"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("DEBUG tollgard::server: shown 3"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("ERROR tollgard: after the observer left"), std::string::npos)
      << lines[2];
  for (const auto& line : lines) EXPECT_EQ(line.find("ThreadId"), std::string::npos) << line;
}

TEST(LoggingTest, ALogFileThatCannotBeCreatedFailsTheSetUp) {
  TempDir dir;
  dir.write("blocker", "");
  auto installed =
      install_logging({.filter = "info", .file = (dir / "blocker" / "x.log").string()});
  ASSERT_FALSE(installed.ok());
  // Searching backwards from position 0 can only match at the start, so this checks that the
  // message begins with the prefix.
  EXPECT_EQ(installed.error().rfind("failed to set up the log file: ", 0), 0u) << installed.error();
}

// Only emptiness counts, not the meaning of the value: "0" turns colours off just as "1" does, and
// a null pointer or an empty string leaves them on.
TEST(LoggingTest, NoColorTurnsColoursOffOnlyWhenNonEmpty) {
  EXPECT_TRUE(colours_enabled(nullptr));
  EXPECT_TRUE(colours_enabled(""));
  EXPECT_FALSE(colours_enabled("1"));
  EXPECT_FALSE(colours_enabled("0"));
}

// ---- signals ----

TEST(SignalWatcherTest, StoppingTheWatcherLeavesTheProcessRunning) {
  auto watcher = SignalWatcher::start();
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  // Destroys the watcher while no signal has arrived. If stopping it ended in the same way as a
  // termination signal, the test process would die here.
  watcher->reset();
  SUCCEED() << "the process survived the watcher's stop";
}

// The signal test makes the log file a FIFO that the test reads only after the child has
// queued every line and signalled itself: the writer thread is then stuck with most lines
// still queued, so only a flush before the process ends can deliver them all.
constexpr int kSignalTestLines = 400;  // 400 KiB: far beyond a pipe's buffer, within the queue

// The child's side of the signal test. It never returns into the test framework it was forked
// from, and it leaves through _exit so that the parent's exit handlers do not run twice. The
// separate codes 3, 4 and 5 show in the wait status which step failed.
[[noreturn]] void log_then_signal(const std::string& base, int sig, int ready_fd) {
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);  // the console copy of each line is not under test
  auto watcher = SignalWatcher::start();
  if (!watcher.ok()) _exit(3);
  if (!install_logging({.filter = "info", .file = base, .ansi = false}).ok()) _exit(4);
  const std::string padding(1024, '.');
  // The number comes after the padding, so a line that was cut off would lack it and the parent
  // can recognise the last line.
  for (int i = 0; i < kSignalTestLines; ++i) log::info(log::kMainTarget, "{} line {}", padding, i);
  ::kill(::getpid(), sig);
  // Tells the parent that every line is queued and the signal is sent. The thread then only
  // pauses, so that the process ends by the signal and not by an ordinary exit.
  if (::write(ready_fd, "r", 1) != 1) _exit(5);
  while (true) ::pause();
}

// Waits up to `limit` for the fd to be readable; false on time-out.
bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  // poll also returns a positive count for a hang-up without data, so a true result can be
  // followed by a read that returns 0.
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

TEST(SignalWatcherTest, SignalFlushesQueuedLinesThenEndsTheProcessByThatSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    const auto base = (dir / "sig.log").string();
    // The FIFO must bear the name that the child's log file will have for today, so that the child
    // opens it in place of a regular file.
    const auto fifo = UtcDailyFileSink::file_name(base, system_clock::now());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Without O_NONBLOCK this open would wait for a writer, and the only writer is the child that
    // is not forked yet. Having a reader already also lets the child open the FIFO for writing
    // without blocking.
    const int log_fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(log_fd, 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      log_then_signal(base, sig, ready[1]);
    }
    ::close(ready[1]);
    // A pidfd becomes readable when the process ends, so the wait for the child can have a time
    // limit, which a plain waitpid lacks.
    const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(pid_fd, 0);

    // Only once the child has signalled itself does the test start to drain the file.
    EXPECT_TRUE(readable(ready[0], 60s));
    std::string text;
    char buf[65536];
    while (readable(log_fd, 60s)) {
      const ssize_t n = ::read(log_fd, buf, sizeof buf);
      if (n <= 0) break;  // end of file: the child is gone
      text.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_TRUE(readable(pid_fd, 60s)) << "the child did not end";
    int status = 0;
    // The child has already ended, so this returns at once. It collects the status and removes the
    // zombie.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pid_fd);
    ::close(ready[0]);
    ::close(log_fd);

    // An ordinary exit fails this check even with status 0: the parent of the process must see
    // that the signal ended it.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kSignalTestLines));
    EXPECT_NE(lines.back().find(fmt::format(" line {}", kSignalTestLines - 1)), std::string::npos);
  }
}

}  // namespace
}  // namespace tollgard::app
