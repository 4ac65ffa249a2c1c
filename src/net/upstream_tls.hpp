#pragma once
// The TLS side of pooled HTTPS connections to upstreams, for one io_context: a client context
// per certificate bundle (or the system store), each with the newest session every upstream
// gave under it, so that a new connection resumes a session instead of a full handshake.
//
// A session is kept under the trust that verified it and resumed only under that trust: a
// resumed handshake verifies no certificate again, so a session verified with one bundle must
// never stand in for a verification with another.
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/result.hpp"

namespace tollgard::net {

struct SessionRelease {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using TlsSession = std::unique_ptr<SSL_SESSION, SessionRelease>;

// The certificate authorities of one bundle (or the system store) in a client context, and the
// sessions made under them, by upstream authority (host:port).
class TlsTrust {
 public:
  // Verification is always on: a bundle replaces the system store, it never widens or disables
  // it. The error text names the bundle that could not be used.
  static Result<std::shared_ptr<TlsTrust>, std::string> load(
      const std::optional<std::string>& ca_file);

  explicit TlsTrust(boost::asio::ssl::context context) : context_(std::move(context)) {}

  boost::asio::ssl::context& context() { return context_; }
  // The newest resumable session kept for the authority, or null.
  TlsSession session_for(const std::string& authority);
  // Keeps the connection's current session for the authority when it can be resumed (under
  // TLS 1.3, once the upstream's ticket has been read); whether it was kept.
  bool keep_session(const std::string& authority, SSL* ssl);

 private:
  boost::asio::ssl::context context_;
  std::mutex mutex_;
  std::unordered_map<std::string, TlsSession> sessions_;
};

// The trusts of one io_context. A bundle file is read when first used and again whenever it
// has changed since (or could not be read), checked when a new connection is made: rewriting
// a bundle applies to the next connection without a reload.
class UpstreamTls {
 public:
  // The trust for ca_file; nullopt: the system store.
  Result<std::shared_ptr<TlsTrust>, std::string> trust(const std::optional<std::string>& ca_file);

 private:
  // What tells a rewritten file from the one that was read.
  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const FileStamp& other) const;
  };
  struct LoadedBundle {
    FileStamp stamp;
    std::shared_ptr<TlsTrust> trust;
  };

  std::mutex mutex_;
  std::shared_ptr<TlsTrust> system_store_;
  std::unordered_map<std::string, LoadedBundle> bundles_;
};

// The text that names why a server's certificate was refused: the verification result of the
// handshake, worded as libcurl words it, so that either transport tells a client the same.
std::string certificate_refusal_text(SSL* ssl, long verify_result, const std::string& host);

}  // namespace tollgard::net
