#pragma once
// Why the configuration could not be loaded. Start-up prints debug(); the service-wide
// Error's Config kind shows display().
#include <optional>
#include <string>

namespace tollgard::config {

struct ConfigError {
  enum class Kind { FileRead, Parse, NotFound, Validation };

  Kind kind = Kind::Validation;
  // FileRead: the I/O error's text ("Is a directory (os error 21)"); Parse: the YAML
  // reader's text (with its position, "... at line 3 column 5");
  // NotFound and Validation: the carried message.
  std::string detail;
  // FileRead only: the operating system's error number (0 when the failure has none,
  // such as text that is not UTF-8).
  int os_code = 0;

  static ConfigError file_read(std::string io_text, int os_code);
  static ConfigError parse(std::string reader_text);
  static ConfigError not_found(std::string text);
  static ConfigError validation(std::string text);

  // "Failed to read configuration file: …", "Failed to parse configuration: …",
  // "Configuration file not found: …", "Invalid configuration: …".
  std::string display() const;
  // Kind name and carried text, quoted with escapes, e.g. FileRead("Is a directory (os error
  // 21)") or NotFound("Configuration file not found: \"x.yaml\". …").
  std::string debug() const;
  // Display text of the underlying cause: the I/O or YAML error; absent for the text kinds.
  std::optional<std::string> cause() const;
};

const char* to_string(ConfigError::Kind kind);

}  // namespace tollgard::config
