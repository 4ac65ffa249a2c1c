/*
 * Starts the gateway binary as a child process on a configuration in a temporary directory and
 * learns its port from its output. The constructor blocks until the listening line appears and
 * parses the digits after it. From then on a test can swap the configuration file under the
 * running process, signal it, or probe from outside whether the port is still served.
 */
#include "support/gateway_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <stdexcept>

namespace tollgard::test {

namespace {

constexpr std::string_view kConfigFile = "tollgard.yaml";
constexpr std::string_view kListening = "Listening on 127.0.0.1:";

// Called while process_ is being initialised, so dir_ must stay declared before process_ in the
// class. The file is written before the options are returned, hence before the binary starts.
ProcessOptions gateway_options(const TempDir& dir, std::string_view config_text) {
  dir.write(kConfigFile, config_text);
  return ProcessOptions{TOLLGARD_BINARY,
                        {"-c", std::string(kConfigFile), "-l", "info,tollgard::server=debug"},
                        dir.path(),
                        {{"HOME", dir.path().string()},
                         {"XDG_CONFIG_HOME", (dir / "xdg").string()},
                         {"NO_COLOR", "1"}}};
}

}  // namespace

GatewayProcess::GatewayProcess(std::string_view config_text)
    : process_(Process::start(gateway_options(dir_, config_text))) {
  // A line reaches the pipe whole (one write of less than a pipe's atomic size), so the
  // port's digits are there once the text before them is.
  if (!process_.wait_for_out(kListening)) {
    throw std::runtime_error("the gateway did not start listening:\n" + process_.out() +
                             process_.err());
  }
  const std::string& out = process_.out();
  const char* digits = out.data() + out.find(kListening) + kListening.size();
  const auto [end, error] = std::from_chars(digits, out.data() + out.size(), port_);
  if (error != std::errc() || port_ == 0) throw std::runtime_error("no port in: " + out);
}

std::string GatewayProcess::config_path() const { return (dir_ / kConfigFile).string(); }

void GatewayProcess::write_config(std::string_view text) const {
  // The new file lies in the same directory as the old one, so the rename stays within one file
  // system and replaces the target in a single step.
  const auto written = dir_.write("tollgard.yaml.new", text);
  std::filesystem::rename(written, dir_ / kConfigFile);
}

bool connection_refused(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // errno is read before close can overwrite it. Failures other than ECONNREFUSED yield false,
  // just as a successful connection does.
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                       errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

}  // namespace tollgard::test
