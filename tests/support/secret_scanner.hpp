#pragma once
// The secret scanner with the built-in rules only, compiled once per test process.
#include <stdexcept>
#include <utility>

#include "boundary/secret_scanner.hpp"

namespace tollgard::test {

inline const boundary::SecretScanner& default_secret_scanner() {
  static const boundary::SecretScanner scanner = [] {
    auto compiled = boundary::SecretScanner::compile({});
    if (!compiled) throw std::runtime_error(compiled.error().display());
    return std::move(compiled).value();
  }();
  return scanner;
}

}  // namespace tollgard::test
