#include "support/transcript.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "util/log_backend.hpp"

namespace tollgard::test::transcript {

namespace {

std::string_view level_name(log::Level level) {
  switch (level) {
    case log::Level::trace:
      return "TRACE";
    case log::Level::debug:
      return "DEBUG";
    case log::Level::info:
      return "INFO";
    case log::Level::warn:
      return "WARN";
    case log::Level::error:
      return "ERROR";
  }
  return "?";
}

// The file of this process, opened on first use. Each entry is written with one write() on
// an O_APPEND descriptor, so entries from several threads never interleave and a forked child
// adds its own entries without duplicating buffered ones.
class File {
 public:
  static File& instance() {
    static File file;
    return file;
  }

  void append(std::string_view kind, std::string_view text) {
    std::string entry = "--- ";
    entry.append(kind).append(" [").append(current_test()).append("] ");
    entry.append(std::to_string(text.size())).append(" bytes\n");
    entry.append(text).append("\n");
    std::lock_guard lock(mutex_);
    if (fd_ < 0 && !open_file()) return;
    std::string_view rest = entry;
    while (!rest.empty()) {
      const auto n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  static std::string current_test() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return "outside a test";
    return std::string(info->test_suite_name()) + "." + info->name();
  }

  bool open_file() {
    if (failed_) return false;
    const std::filesystem::path dir = TOLLGARD_TRANSCRIPT_DIR;
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    const auto path = dir / (std::to_string(::getpid()) + ".transcript");
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      failed_ = true;
      std::fprintf(stderr, "transcript: cannot open %s\n", path.c_str());
      return false;
    }
    return true;
  }

  std::mutex mutex_;
  int fd_ = -1;
  bool failed_ = false;
};

// Every record of every level goes to the transcript, so that a secret in a line that only a
// debug filter would show is found too. Records at INFO and above also go to standard error
// as before any set-up, so that a failing test's output still shows them. A test that
// installs its own logging replaces this backend for the rest of its process.
class TranscriptBackend final : public log::Backend {
 public:
  bool enabled(std::string_view, log::Level) const override { return true; }

  void write(std::string_view target, log::Level level, std::string_view message) override {
    std::string line;
    line.append(level_name(level)).append(" ").append(target).append(": ").append(message);
    append("log", line);
    if (level >= log::Level::info) std::fprintf(stderr, "%s\n", line.c_str());
  }

  bool flush(std::chrono::milliseconds) override {
    std::fflush(stderr);
    return true;
  }
};

// Installed before main() runs: the test binary links this file directly, so the
// initializer always runs.
[[maybe_unused]] const bool kInstalled = [] {
  log::install(std::make_shared<TranscriptBackend>());
  return true;
}();

}  // namespace

void append(std::string_view kind, std::string_view text) { File::instance().append(kind, text); }

}  // namespace tollgard::test::transcript
