// A TLS client over one TCP connection that a test holds open as long as it
// likes (openssl s_client cannot be steered from a test): writes, notices
// when the server ends its side, and ends its own in good order. It offers
// a client certificate when given one and does not verify the server (the
// tests' servers use throw-away certificates).
//
// Thread-safety: one thread at a time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace pivra::testing {

class TLSClient {
 public:
  // Connects to 127.0.0.1:port and shakes hands; Ok() tells whether both
  // worked. An end of the server's stream without close_notify reads as an
  // end, not as an error, so that the client may still write afterwards.
  // With `resumeTLS12`, it speaks TLS 1.2 and first makes a connection of
  // its own whose session this one resumes (Resumed() tells whether the
  // server resumed it).
  explicit TLSClient(int port, const std::string& certPath = "", const std::string& keyPath = "",
                     bool resumeTLS12 = false) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (!certPath.empty()) {
      SSL_CTX_use_certificate_chain_file(ctx_, certPath.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, keyPath.c_str(), SSL_FILETYPE_PEM);
    }
    SSL_SESSION* session = nullptr;
    if (resumeTLS12) {
      SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
      if (!connect(port, nullptr)) return;
      session = SSL_get1_session(ssl_);
      Close();
    }
    connect(port, session);
    SSL_SESSION_free(session);
  }
  ~TLSClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  bool Ok() const { return ok_; }
  bool Resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

  // The certificate the server presented, as PEM; "" before a handshake.
  std::string PeerCertificatePEM() const {
    X509* cert = ssl_ != nullptr ? SSL_get0_peer_certificate(ssl_) : nullptr;
    if (cert == nullptr) return "";
    BIO* bio = BIO_new(BIO_s_mem());
    std::string out;
    if (PEM_write_bio_X509(bio, cert) == 1) {
      char* data = nullptr;
      const long n = BIO_get_mem_data(bio, &data);
      if (n > 0) out.assign(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
    return out;
  }

  // Writes all of data; false when the connection failed.
  bool Write(std::string_view data) {
    while (ok_ && !data.empty()) {
      const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (!wait(SSL_get_error(ssl_, n), 1000)) return false;
    }
    return ok_;
  }

  // Whether the server ended its side of the stream within `patience`
  // (application data it sends meanwhile is read and dropped).
  bool PeerEnded(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    char buf[4096];
    while (ssl_ != nullptr) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) continue;
      const int err = SSL_get_error(ssl_, n);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait(err, static_cast<int>(left.count()));
    }
    return false;
  }

  // Sends close_notify first and waits for the server's answer: false when
  // the server closes the connection without its own, or sends none within
  // `patience`.
  bool CloseNotifyAnswered(std::chrono::milliseconds patience) {
    if (ssl_ == nullptr) return false;
    // A bare end of the stream is the failure looked for here.
    SSL_clear_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      const int r = SSL_shutdown(ssl_);
      if (r == 1) return true;
      if (r == 0) continue;  // ours went out; the next call reads theirs
      const int err = SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait(err, static_cast<int>(left.count()));
    }
  }

  // Sends close_notify, then closes the socket.
  void Close() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ok_ = false;
  }

 private:
  // A connection and its handshake, offering `session` when there is one.
  bool connect(int port, SSL_SESSION* session) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each write goes out at once, so that what a test wrote has reached the
    // server rather than waiting for an acknowledgement.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return false;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (session != nullptr) SSL_set_session(ssl_, session);
    if (SSL_connect(ssl_) != 1) return false;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    ok_ = true;
    return true;
  }
  // Waits for the socket as the TLS library asks; false when it failed.
  bool wait(int sslError, int timeoutMs) {
    short events = 0;
    if (sslError == SSL_ERROR_WANT_READ) events = POLLIN;
    if (sslError == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) {
      ok_ = false;
      return false;
    }
    pollfd p{fd_, events, 0};
    ::poll(&p, 1, timeoutMs);
    return true;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace pivra::testing
