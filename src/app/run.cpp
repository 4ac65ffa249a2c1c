#include "app/run.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/args.hpp"
#include "app/logging.hpp"
#include "app/reload.hpp"
#include "app/signal_watcher.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "net/http_client.hpp"
#include "server/server.hpp"
#include "server/spend/ledger.hpp"
#include "util/log.hpp"
#include "util/log_backend.hpp"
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

// Bounds the wait for the log file at the end of a graceful stop.
constexpr std::chrono::milliseconds kFlushLimit{5000};

// The server start-up: builds the server, serves, and hands the signals that ask for a reload
// or a graceful stop to it while it serves. Returns once it stopped.
Result<Ok, error::Error> serve(config::Config config, SignalWatcher& signals,
                               const ReloadSource& source, LogFilterControl& logging) {
  auto server = server::Server::create(std::move(config));
  if (!server) return std::move(server).error();
  if (auto started = server->start(); !started) return started;
  // The ledger carries on across reloads: the one the server started with is the one to write.
  signals.attach({.reload = [&] { reload_configuration(source, *server, logging); },
                  .drain = [&server] { server->drain(); },
                  .before_exit =
                      [ledger = server->state()->spend] {
                        if (ledger) ledger->flush();
                      }});
  auto served = server->wait();
  signals.detach();
  return served;
}

// --check-config: the checks a start makes before it binds, in the same order and with the
// same error texts, but ending with status 1 on any failure; nothing is installed or bound.
int check_configuration(const std::string& loaded_path, config::Config config,
                        const LoggingOptions& logging) {
  if (logging.file) {
    if (auto checked = check_log_file(*logging.file); !checked) {
      fmt::print(stderr, "{}\n", checked.error());
      return kErrorStatus;
    }
  }
  if (auto server = server::Server::create(std::move(config)); !server) {
    return failure(server.error().debug());
  }
  fmt::print("configuration OK: {}\n", loaded_path);
  return 0;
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
  // blocked signals.
  auto watcher = SignalWatcher::start();
  if (!watcher) return fatal(watcher.error());

  auto args = parse_args(argc, argv);
  if (!args) {
    print(stdout, args.error().out);
    print(stderr, args.error().err);
    return args.error().status;
  }

  // Logging does not exist yet: the search's records are kept and logged once it does.
  std::vector<std::string> notes;
  auto found = config::Config::locate(args->config, &notes);
  if (!found) return failure(found.error().debug());
  auto config = config::Config::load_from_file(*found);
  if (!config) return failure(config.error().debug());

  const LoggingOptions logging{
      .filter = args->log_level.value_or(config->logging.level),
      .file = config->logging.file,
      .ansi = colours_enabled(std::getenv("NO_COLOR")),
  };
  if (args->check_config) return check_configuration(*found, std::move(*config), logging);
  auto installed = install_logging(logging);
  if (!installed) return fatal(installed.error());

  for (const auto& note : notes) log::info(log::kConfigTarget, "{}", note);
  log::info(log::kMainTarget, "Starting TOLLGARD v{}", kVersion);
  // The requested path, also when a fallback file was loaded.
  log::info(log::kMainTarget, "Configuration loaded from: {}", quoted_form(args->config));

  const ReloadSource reload_source{*found, args->log_level};
  auto served = serve(std::move(*config), **watcher, reload_source, **installed);
  if (!served) return failure(served.error().debug());
  // The server stopped gracefully.
  log::flush(kFlushLimit);
  return 0;
}

}  // namespace tollgard::app
