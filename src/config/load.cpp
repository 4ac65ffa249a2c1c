// Finding and reading the configuration file. Runs before logging exists, so the search's
// INFO records are handed back as notes for the entry point to log.
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "config/config.hpp"
#include "util/quoted_form.hpp"
#include "util/utf8.hpp"

namespace tollgard::config {
namespace {

// Relative, so it is looked up from the process's working directory.
constexpr const char* kDefaultConfigPath = "config/default.yaml";

// The code is taken as an argument, so errno is read before message() runs and could change it.
ConfigError io_error(int code) {
  return ConfigError::file_read(std::system_category().message(code), code);
}

// Closes its descriptor on every return path of read_utf8_file. Copying is deleted because two
// owners would close the same number twice. A negative value is held but not closed, so the result
// of open can be wrapped before it is checked.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<std::string, ConfigError> read_utf8_file(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return unexpected(io_error(errno));
  std::string text;
  struct stat info {};
  // The size is only a hint for reserving memory. If fstat fails or reports 0, the loop below
  // still reads to the end.
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0) {
    text.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is tried again. A short read
      // is not the end either; only 0 is.
      if (errno == EINTR) continue;
      return unexpected(io_error(errno));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Checked once on the whole text, since a multi-byte character may be split between two reads of
  // the buffer.
  if (!utf8::is_valid(text)) {
    return unexpected(ConfigError::file_read("stream did not contain valid UTF-8", 0));
  }
  return text;
}

// Follows symbolic links: a dangling link does not exist.
bool exists(const std::string& path) {
  // Any failure of stat counts as absence, including a directory on the way that may not be
  // searched, so locate moves on to its next candidate.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Unset and empty variables both give an empty string, so callers need only one test.
std::string non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// $HOME, else the password database's entry for this user.
std::string home_directory() {
  std::string home = non_empty_env("HOME");
  if (!home.empty()) return home;
  // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 with found still null means that the user has no entry, so both are tested.
  // pw_dir points into buffer and must be copied before buffer is destroyed.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    home = found->pw_dir;
  }
  return home;
}

// Adds a slash only where one is needed: "/home/a" and ".config" give "/home/a/.config", "/" and
// ".config" give "/.config", and an empty base gives the name alone.
std::string join_path(std::string base, std::string_view name) {
  if (!base.empty() && base.back() != '/') base += '/';
  base += name;
  return base;
}

// "<config dir>/tollgard/config.yaml", the config dir being $XDG_CONFIG_HOME when it is
// absolute, else ~/.config. Absent when no home directory can be found.
std::optional<std::string> user_config_file() {
  const std::string home = home_directory();
  if (home.empty()) return std::nullopt;
  std::string base = non_empty_env("XDG_CONFIG_HOME");
  if (base.empty() || base.front() != '/') base = join_path(home, ".config");
  return join_path(join_path(std::move(base), "tollgard"), "config.yaml");
}

}  // namespace

// The first existing candidate wins: path, the default file, the user's file, then system_file.
// Only the fallbacks leave a note, and notes may be null. When all are absent, the error names
// path alone.
Result<std::string, ConfigError> Config::locate(const std::string& path,
                                                std::vector<std::string>* notes,
                                                const std::string& system_file) {
  const auto note = [notes](std::string text) {
    if (notes != nullptr) notes->push_back(std::move(text));
  };
  if (exists(path)) return path;

  if (exists(kDefaultConfigPath)) {
    note(fmt::format("Using default configuration from: {}", quoted_form(kDefaultConfigPath)));
    return std::string(kDefaultConfigPath);
  }

  if (const auto user_file = user_config_file(); user_file && exists(*user_file)) {
    note(fmt::format("Using user configuration from: {}", quoted_form(*user_file)));
    return *user_file;
  }

  if (exists(system_file)) {
    note(fmt::format("Using system configuration from: {}", quoted_form(system_file)));
    return system_file;
  }

  return unexpected(ConfigError::not_found(fmt::format(
      "Configuration file not found: {}. Create one from config/default.yaml", quoted_form(path))));
}

Result<Config, ConfigError> Config::load(const std::string& path, std::vector<std::string>* notes,
                                         const std::string& system_file) {
  auto found = locate(path, notes, system_file);
  if (!found) return unexpected(std::move(found).error());
  // A file that disappears after locate has seen it is reported as a read error, not as not found.
  return load_from_file(*found);
}

// Reading, parsing and validation run in that order and the first failure is returned, so a Config
// that comes out of here has passed validate.
Result<Config, ConfigError> Config::load_from_file(const std::string& path) {
  auto text = read_utf8_file(path);
  if (!text) return unexpected(std::move(text).error());
  auto config = from_yaml(*text);
  if (!config) return config;
  if (auto valid = config->validate(); !valid) return unexpected(std::move(valid).error());
  return config;
}

}  // namespace tollgard::config
