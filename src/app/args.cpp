#include "app/args.hpp"

#include <CLI/CLI.hpp>
#include <sstream>

namespace tollgard::app {

Result<Args, EarlyExit> parse_args(int argc, const char* const* argv) {
  Args args;
  CLI::App app(kDescription, "tollgard");
  app.set_version_flag("-V,--version", std::string("tollgard ") + kVersion, "Print version");
  app.add_option("-c,--config", args.config, "Configuration file path")
      ->type_name("CONFIG")
      ->capture_default_str();
  app.add_option("-l,--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
      ->type_name("LOG_LEVEL");
  app.add_flag("-t,--check-config", args.check_config,
               "Check the configuration as a start would, then exit without serving");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports help, version and usage errors alike as exceptions; here they become
    // values with the statuses the command promises.
    std::ostringstream out;
    std::ostringstream err;
    const bool success = app.exit(e, out, err) == static_cast<int>(CLI::ExitCodes::Success);
    return unexpected(EarlyExit{success ? 0 : kUsageErrorStatus, out.str(), err.str()});
  }
  return args;
}

}  // namespace tollgard::app
