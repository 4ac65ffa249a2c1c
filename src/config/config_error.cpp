/*
 * Builds configuration-load errors and renders them as text. The factories store the caller's text
 * as given together with a kind, and the prefixes and wrappers are added only when display() or
 * debug() is called. Both of these and cause() switch on the kind, so a new kind needs a branch in
 * each as well as in to_string().
 */
#include "config/config_error.hpp"

#include <fmt/format.h>

#include "util/quoted_form.hpp"

namespace tollgard::config {
namespace {

// The I/O error as the user reads it: "Is a directory (os error 21)".
std::string io_text(const ConfigError& e) {
  if (e.os_code == 0) return e.detail;
  return fmt::format("{} (os error {})", e.detail, e.os_code);
}

}  // namespace

ConfigError ConfigError::file_read(std::string io_text, int os_code) {
  // Aggregate initialisation: the values must follow the declaration order of kind, detail and
  // os_code.
  return {Kind::FileRead, std::move(io_text), os_code};
}
ConfigError ConfigError::parse(std::string reader_text) {
  return {Kind::Parse, std::move(reader_text), 0};
}
ConfigError ConfigError::not_found(std::string text) {
  return {Kind::NotFound, std::move(text), 0};
}
ConfigError ConfigError::validation(std::string text) {
  return {Kind::Validation, std::move(text), 0};
}

const char* to_string(ConfigError::Kind kind) {
  switch (kind) {
    case ConfigError::Kind::FileRead:
      return "FileRead";
    case ConfigError::Kind::Parse:
      return "Parse";
    case ConfigError::Kind::NotFound:
      return "NotFound";
    case ConfigError::Kind::Validation:
      return "Validation";
  }
  return "Validation";
}

std::string ConfigError::display() const {
  switch (kind) {
    case Kind::FileRead:
      return "Failed to read configuration file: " + io_text(*this);
    case Kind::Parse:
      return "Failed to parse configuration: " + detail;
    case Kind::NotFound:
      return "Configuration file not found: " + detail;
    case Kind::Validation:
      return "Invalid configuration: " + detail;
  }
  // Reached only if kind holds a value outside the enumerators; the bare text is then returned.
  return detail;
}

std::string ConfigError::debug() const {
  switch (kind) {
    case Kind::FileRead:
      if (os_code == 0) {
        return fmt::format("FileRead(IoError {{ message: {} }})", quoted_form(detail));
      }
      // Doubled braces print as single ones: code 21 starts the result with "FileRead(IoError {
      // code: 21, message: ".
      return fmt::format("FileRead(IoError {{ code: {}, message: {} }})", os_code,
                         quoted_form(detail));
    case Kind::Parse:
      return fmt::format("Parse(YamlError({}))", quoted_form(detail));
    case Kind::NotFound:
      return fmt::format("NotFound({})", quoted_form(detail));
    case Kind::Validation:
      return fmt::format("Validation({})", quoted_form(detail));
  }
  return detail;
}

std::optional<std::string> ConfigError::cause() const {
  // Same text that display() puts after its prefix, so printing both repeats it.
  if (kind == Kind::FileRead) return io_text(*this);
  if (kind == Kind::Parse) return detail;
  return std::nullopt;
}

}  // namespace tollgard::config
