#pragma once
// Runs a program as a child process for tests: arguments, environment changes and working
// directory; standard output and error captured through pipes (standard input is
// /dev/null); waiting always bounded by a generous time limit. A child still running when
// its Process is destroyed is killed and reaped; its whole output then goes to the test's
// transcript (support/transcript.hpp).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tollgard::test {

struct ProcessOptions {
  std::string program;            // path of the executable
  std::vector<std::string> args;  // without the program name
  std::filesystem::path cwd;      // empty: the test's own working directory
  // Applied over the test's own environment: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

struct ProcessExit {
  bool timed_out = false;  // the limit passed and the child was killed
  int exit_code = -1;      // the exit status when the child exited
  int signal = 0;          // the signal that ended it, when one did
  std::string out;
  std::string err;
};

inline constexpr std::chrono::milliseconds kProcessLimit{60000};

class Process {
 public:
  // Throws std::system_error when the program cannot be started.
  static Process start(const ProcessOptions& options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // Output captured so far.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Reads output until standard output contains `needle` (true), or the child ends or the
  // limit passes (false).
  bool wait_for_out(std::string_view needle, std::chrono::milliseconds limit = kProcessLimit);
  // Collects output until the child ends; past the limit it is killed.
  ProcessExit wait(std::chrono::milliseconds limit = kProcessLimit);
  // Sends a signal to the child.
  void signal(int sig) const;

 private:
  Process(pid_t pid, int out_fd, int err_fd, int pid_fd);
  // Reads whatever is ready, waiting at most until `deadline`. True once the child exited.
  bool pump(std::chrono::steady_clock::time_point deadline);
  void drain();
  void reap(ProcessExit& exit);
  void close_fds();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int pid_fd_ = -1;  // -1 where the kernel has no pidfd: then the child is polled
  bool exited_ = false;
  bool reaped_ = false;
  int status_ = 0;  // wait status, once reaped
  std::string out_;
  std::string err_;
};

// Starts the program and waits for it to end.
ProcessExit run_process(const ProcessOptions& options,
                        std::chrono::milliseconds limit = kProcessLimit);

}  // namespace tollgard::test
