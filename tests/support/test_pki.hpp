#pragma once
// Throw-away certificate authorities and server certificates for TLS tests, made by the openssl
// command-line tool (Debian's openssl package) in a temporary directory that lives as long as
// the object. Keys are P-256; certificates are valid for two days from now.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace tollgard::test {

// A certificate and its private key, both PEM files.
struct TlsIdentity {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

class TestPki {
 public:
  TestPki() = default;
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // A new self-signed authority named `name`; its certificate is the bundle that trusts it.
  // Throws std::runtime_error when openssl fails.
  TlsIdentity authority(std::string_view name);
  // A server certificate named `name`, signed by `issuer`, for the subject alternative names
  // given in openssl's form ("IP:127.0.0.1", "DNS:upstream.test,IP:::1").
  TlsIdentity server(std::string_view name, const TlsIdentity& issuer, std::string_view alt_names);

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

}  // namespace tollgard::test
