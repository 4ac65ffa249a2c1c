/*
 * Builds certificates by running the openssl tool, one process per step, with the files it makes
 * in one temporary directory. An authority takes a single self-signing step; a server certificate
 * takes a key and a request first, then a signature made with the issuer's key file. The name
 * given is the stem of the file names, so using a name again in the same object overwrites the
 * earlier files.
 */
#include "support/test_pki.hpp"

#include <stdexcept>
#include <vector>

#include "support/process.hpp"

namespace tollgard::test {
namespace {

// Runs in the directory, where `-CAcreateserial` leaves its serial number file.
void openssl(const TempDir& dir, std::vector<std::string> args) {
  const ProcessExit exit = run_process({"/usr/bin/openssl", std::move(args), dir.path(), {}});
  if (exit.timed_out || exit.exit_code != 0) {
    throw std::runtime_error("openssl failed: " + exit.err);
  }
}

// -nodes leaves the key unencrypted, so openssl does not stop to ask for a passphrase and the key
// file loads without one.
std::vector<std::string> new_key_args(const std::filesystem::path& key) {
  return {"-newkey", "ec",      "-pkeyopt",  "ec_paramgen_curve:prime256v1",
          "-nodes",  "-keyout", key.string()};
}

}  // namespace

TlsIdentity TestPki::authority(std::string_view name) {
  const std::string base(name);
  TlsIdentity ca{dir_ / (base + ".pem"), dir_ / (base + ".key")};
  std::vector<std::string> args = {"req", "-x509"};
  for (auto& arg : new_key_args(ca.key)) args.push_back(std::move(arg));
  for (const char* arg : {"-days", "2", "-subj"}) args.emplace_back(arg);
  args.push_back("/CN=" + base);
  args.insert(args.end(), {"-out", ca.certificate.string()});
  openssl(dir_, std::move(args));
  return ca;
}

TlsIdentity TestPki::server(std::string_view name, const TlsIdentity& issuer,
                            std::string_view alt_names) {
  const std::string base(name);
  TlsIdentity identity{dir_ / (base + ".pem"), dir_ / (base + ".key")};
  const auto request = dir_ / (base + ".csr");
  std::vector<std::string> args = {"req", "-new"};
  for (auto& arg : new_key_args(identity.key)) args.push_back(std::move(arg));
  args.insert(args.end(), {"-subj", "/CN=" + base, "-out", request.string()});
  openssl(dir_, std::move(args));

  const auto extensions = dir_.write(base + ".ext", "subjectAltName=" + std::string(alt_names) +
                                                        "\nbasicConstraints=critical,CA:FALSE\n"
                                                        "extendedKeyUsage=serverAuth\n");
  openssl(dir_, {"x509", "-req", "-in", request.string(), "-CA", issuer.certificate.string(),
                 "-CAkey", issuer.key.string(), "-CAcreateserial", "-days", "2", "-extfile",
                 extensions.string(), "-out", identity.certificate.string()});
  return identity;
}

}  // namespace tollgard::test
