// Arbitrary bytes as a configuration document: reading and validating must end in a Config
// or a ConfigError, never in a crash, an exception or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = tollgard::config::Config::from_yaml(text);
  if (config) {
    (void)config->validate();
    (void)config->resolve_upstream("m", std::string_view("k"));
  } else {
    (void)config.error().debug();
  }
  return 0;
}
