#include "app/run.hpp"

#include <fmt/format.h>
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
#include "util/log.hpp"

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

// The server start-up: builds the server and serves until the process is killed.
Result<Ok, error::Error> start_server(config::Config config) {
  // SERVER START-UP CALL SITE: replace the two lines below with
  //   return server::serve(std::move(config));
  // once the HTTP service exists. Until then start-up ends here with status 0.
  static_cast<void>(config);
  return Ok{};
}

}  // namespace

int run(int argc, char** argv) {
  ignore_broken_pipes();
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
  log::info(log::kMainTarget, "Configuration loaded from: {:?}", args->config);

  if (auto served = start_server(std::move(*config)); !served) return failure(served.error().debug());
  return 0;
}

}  // namespace tollgard::app
