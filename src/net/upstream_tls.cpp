#include "net/upstream_tls.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace tollgard::net {

namespace asio = boost::asio;

namespace {

std::string bundle_error(const std::string& ca_file) {
  return "error setting certificate file: " + ca_file;
}

// The subject's common name, for the refusal of a certificate that names no alternative.
std::string common_name(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<std::size_t>(ASN1_STRING_length(data)));
}

bool has_alternative_names(X509* certificate) {
  return X509_get_ext_by_NID(certificate, NID_subject_alt_name, -1) >= 0;
}

}  // namespace

Result<std::shared_ptr<TlsTrust>, std::string> TlsTrust::load(
    const std::optional<std::string>& ca_file) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // Idle pooled connections give their read and write buffers back.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  if (ca_file) {
    if (SSL_CTX_load_verify_locations(native, ca_file->c_str(), nullptr) != 1) {
      // The thread's error queue would otherwise speak for the next failure it meets.
      ERR_clear_error();
      return unexpected(bundle_error(*ca_file));
    }
  } else if (SSL_CTX_set_default_verify_paths(native) != 1) {
    ERR_clear_error();
    return unexpected(std::string("error setting the system's certificate store"));
  }
  return std::make_shared<TlsTrust>(std::move(context));
}

TlsSession TlsTrust::session_for(const std::string& authority) {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(authority);
  if (found == sessions_.end()) return nullptr;
  // A copy for the connection, for the reason keep_session keeps one.
  return TlsSession(SSL_SESSION_dup(found->second.get()));
}

bool TlsTrust::keep_session(const std::string& authority, SSL* ssl) {
  const SSL_SESSION* current = SSL_get0_session(ssl);
  if (current == nullptr || SSL_SESSION_is_resumable(current) != 1) return false;
  // A copy: OpenSSL marks a connection's own session as not resumable when the connection is
  // freed without a TLS shutdown, as pooled connections are.
  TlsSession session(SSL_SESSION_dup(current));
  if (!session) return false;
  // Declared before the lock, the session replaced is freed after the lock is released.
  std::lock_guard lock(mutex_);
  sessions_[authority].swap(session);
  return true;
}

bool UpstreamTls::FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

Result<std::shared_ptr<TlsTrust>, std::string> UpstreamTls::trust(
    const std::optional<std::string>& ca_file) {
  if (!ca_file) {
    std::lock_guard lock(mutex_);
    if (!system_store_) {
      auto loaded = TlsTrust::load(std::nullopt);
      if (!loaded) return loaded;
      system_store_ = std::move(*loaded);
    }
    return system_store_;
  }
  struct stat status {};
  if (::stat(ca_file->c_str(), &status) != 0) return unexpected(bundle_error(*ca_file));
  const FileStamp stamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
  std::lock_guard lock(mutex_);
  const auto found = bundles_.find(*ca_file);
  if (found != bundles_.end() && found->second.stamp == stamp) return found->second.trust;
  auto loaded = TlsTrust::load(ca_file);
  if (!loaded) {
    bundles_.erase(*ca_file);
    return loaded;
  }
  bundles_[*ca_file] = LoadedBundle{stamp, *loaded};
  return std::move(*loaded);
}

std::string certificate_refusal_text(SSL* ssl, long verify_result, const std::string& host) {
  if (verify_result == X509_V_ERR_HOSTNAME_MISMATCH ||
      verify_result == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    X509* certificate = SSL_get0_peer_certificate(ssl);
    if (certificate != nullptr && !has_alternative_names(certificate)) {
      return fmt::format("SSL: certificate subject name '{}' does not match target host name '{}'",
                         common_name(certificate), host);
    }
    return fmt::format("SSL: no alternative certificate subject name matches target host name '{}'",
                       host);
  }
  return fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(verify_result));
}

}  // namespace tollgard::net
