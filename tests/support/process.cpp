/*
 * Runs a child with its output on two pipes and gathers everything through one step, pump(), which
 * polls the pipes and the pidfd and then empties what is ready into out_ and err_. wait_for_out()
 * and wait() repeat that step against a deadline, and wait() finishes with reap() and drain().
 * exited_ means the child's end was noticed, reaped_ that waitpid has collected it. Signals go out
 * only before reaping, since the kernel may give the pid to another process afterwards.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "support/transcript.hpp"

extern char** environ;

namespace tollgard::test {

namespace {

// The default reads errno at the call. posix_spawn returns its error instead of setting errno, so
// its caller passes the code explicitly.
[[noreturn]] void fail(const std::string& what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : options.env) {
    // The "=" keeps longer names apart: "HOME=" matches "HOME=/root" but not "HOMEDIR=/x". Old
    // entries go before the new one is added, so a name listed twice in options.env ends with its
    // last value.
    const std::string prefix = name + "=";
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; }),
              env.end());
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

// The result points into the given strings and ends with the null that argv and envp need; the
// strings must outlive it unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Appends what the pipe holds now; closes it (fd = -1) at end of file.
void read_ready(int& fd, std::string& into) {
  char buf[65536];
  // Loops until the pipe is empty, so the descriptor must be non-blocking; otherwise the last read
  // would wait for the child.
  while (fd >= 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      ::close(fd);
      fd = -1;
    } else if (errno != EINTR) {
      return;  // EAGAIN: nothing more for now
    }
  }
}

}  // namespace

Process Process::start(const ProcessOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the original pipe descriptors out of the child; the copies that dup2 makes at
  // 1 and 2 do not inherit the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) fail("pipe");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  const std::string cwd = options.cwd.string();
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<std::string> argv_strings{options.program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = child_environment(options);
  auto argv = pointers(argv_strings);
  auto envp = pointers(env_strings);

  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, options.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed next, on success and failure alike: while it held them, the
  // read ends would never report end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    fail("posix_spawn " + options.program, rc);
  }
  // Only the parent's read ends become non-blocking; the child still writes to ordinary blocking
  // pipes.
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return Process(pid, out_pipe[0], err_pipe[0], pid_fd);
}

Process::Process(pid_t pid, int out_fd, int err_fd, int pid_fd)
    : pid_(pid), out_fd_(out_fd), err_fd_(err_fd), pid_fd_(pid_fd) {}

// The source is left with pid -1, no descriptors and reaped_ true, so its destructor kills nothing
// and writes no transcript.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      pid_fd_(std::exchange(other.pid_fd_, -1)),
      exited_(other.exited_),
      reaped_(std::exchange(other.reaped_, true)),
      status_(other.status_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Reaping before drain() means the child can write no more, so its last output is already in
    // the pipes.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (pid_ > 0) {
    drain();
    transcript::append("standard output of child " + std::to_string(pid_), out_);
    transcript::append("standard error of child " + std::to_string(pid_), err_);
  }
  close_fds();
}

void Process::close_fds() {
  for (int* fd : {&out_fd_, &err_fd_, &pid_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Process::signal(int sig) const {
  if (!reaped_) ::kill(pid_, sig);
}

bool Process::pump(std::chrono::steady_clock::time_point deadline) {
  if (exited_) return true;
  pollfd fds[3];
  nfds_t count = 0;
  // Pipes at end of file are left out, as they would wake poll at once every time. With no
  // descriptor left, poll is just a sleep.
  for (int fd : {out_fd_, err_fd_, pid_fd_}) {
    if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
  }
  // Rounding up avoids a busy loop near the deadline: 0.4 ms left becomes a wait of 1 ms, not 0.
  auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  wait = std::max(wait, std::chrono::milliseconds(0));
  // Without a pidfd the child's end is noticed by polling waitpid.
  if (pid_fd_ < 0) wait = std::min(wait, std::chrono::milliseconds(10));
  const int ready = ::poll(fds, count, static_cast<int>(wait.count()));
  if (ready < 0 && errno != EINTR) fail("poll");
  read_ready(out_fd_, out_);
  read_ready(err_fd_, err_);

  if (pid_fd_ >= 0) {
    // A pidfd turns readable when the process ends, but this does not reap it, so the status stays
    // available for reap().
    pollfd p{pid_fd_, POLLIN, 0};
    exited_ = ::poll(&p, 1, 0) > 0;
  } else {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      exited_ = true;
      status_ = status;
    }
  }
  return exited_;
}

void Process::drain() {
  read_ready(out_fd_, out_);
  read_ready(err_fd_, err_);
}

void Process::reap(ProcessExit& exit) {
  // Without a pidfd, pump() may have reaped the child already; its saved status is used then,
  // because a second waitpid would fail.
  int status = status_;
  if (!reaped_) {
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = status;
  }
  if (WIFEXITED(status)) exit.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
}

bool Process::wait_for_out(std::string_view needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_.find(needle) == std::string::npos) {
    // pump() reads the pipes before it checks for the end, so the child may have written in
    // between; one last drain catches that output before the final search.
    if (pump(deadline) || std::chrono::steady_clock::now() >= deadline) {
      drain();
      return out_.find(needle) != std::string::npos;
    }
  }
  return true;
}

ProcessExit Process::wait(std::chrono::milliseconds limit) {
  ProcessExit exit;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pump(deadline)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      exit.timed_out = true;
      ::kill(pid_, SIGKILL);
      break;
    }
  }
  // Blocks until the child is gone, then drains what it left. The drain stops at an empty pipe
  // rather than end of file, so a grandchild holding the pipe open cannot hang it.
  reap(exit);
  drain();
  exit.out = out_;
  exit.err = err_;
  return exit;
}

ProcessExit run_process(const ProcessOptions& options, std::chrono::milliseconds limit) {
  return Process::start(options).wait(limit);
}

}  // namespace tollgard::test
