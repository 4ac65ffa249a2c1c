#include "app/run.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/args.hpp"
#include "app/logging.hpp"
#include "app/termination_watcher.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "net/http_client.hpp"
#include "server/server.hpp"
#include "util/log.hpp"
#include "util/quoted_form.hpp"

namespace tollgard::app {

namespace {

// Start-up or the run failed with an error value.
constexpr int kErrorStatus = 1;
// A state that only a broken environment or exhausted resources reach (EX_SOFTWARE).
constexpr int kFatalStatus = 70;

int fatal(std::string_view message) {
  fmt::print(stderr, "{}\n", message);
  return kFatalStatus;
}

int failure(std::string_view debug_rendering) {
  fmt::print(stderr, "Error: {}\n", debug_rendering);
  return kErrorStatus;
}

void print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// A reader of our output that goes away (a closed pipe on standard output) must not end
// the service: writes then fail with EPIPE instead of raising SIGPIPE.
void ignore_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

// Request bodies (up to 2 MiB) and their re-encodings are the largest blocks the gateway
// allocates, one of each per large request. With glibc's defaults a freed block of that size
// at the top of a worker's heap is handed back to the system, and the next request faults
// the same pages in again: measured at about 120 page faults and 2-3 times the CPU time per
// 500 KB relay. Such blocks stay on the heap (not in a mapping of their own), and up to
// 16 MiB of free memory at a heap's top is kept for reuse. The Release executable links
// tcmalloc, which keeps freed spans for reuse by itself and ignores these settings; they
// apply to builds on glibc's allocator (the sanitizer builds, a build without tcmalloc).
void keep_large_blocks_for_reuse() {
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
}

// The server start-up: builds the server and serves until the process is killed.
Result<Ok, error::Error> start_server(config::Config config) {
  auto server = server::Server::create(std::move(config));
  if (!server) return std::move(server).error();
  return server->run();
}

}  // namespace

int run(int argc, char** argv) {
  keep_large_blocks_for_reuse();
  ignore_broken_pipes();
  // The HTTP library's global set-up is not safe once other threads run.
  if (auto initialised = net::init_http_client_library(); !initialised) {
    return fatal(initialised.error());
  }
  // First of all, before any thread exists, so that every later thread inherits the
  // blocked termination signals.
  auto watcher = TerminationWatcher::start();
  if (!watcher) return fatal(watcher.error());

  auto args = parse_args(argc, argv);
  if (!args) {
    print(stdout, args.error().out);
    print(stderr, args.error().err);
    return args.error().status;
  }

  // Logging does not exist yet: the search's records are kept and logged once it does.
  std::vector<std::string> notes;
  auto config = config::Config::load(args->config, &notes);
  if (!config) return failure(config.error().debug());

  const LoggingOptions logging{
      .filter = args->log_level.value_or(config->logging.level),
      .file = config->logging.file,
      .ansi = colours_enabled(std::getenv("NO_COLOR")),
  };
  if (auto installed = install_logging(logging); !installed) return fatal(installed.error());

  for (const auto& note : notes) log::info(log::kConfigTarget, "{}", note);
  log::info(log::kMainTarget, "Starting TOLLGARD v{}", kVersion);
  // The requested path, also when a fallback file was loaded.
  log::info(log::kMainTarget, "Configuration loaded from: {}", quoted_form(args->config));

  auto served = start_server(std::move(*config));
  if (!served) return failure(served.error().debug());
  return 0;
}

}  // namespace tollgard::app
