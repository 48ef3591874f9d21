// A small HTTP/1.1 server for the client's tests, on a loopback port, plain
// or TLS. It records every connection and request and answers with what the
// test's handler says: a response, silence, or headers and then silence.
// Handlers run on the connection's thread and may block.
//
// Thread-safety: every method may be called from any thread; Stop() and the
// destructor close every connection and join the server's threads.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "httpclient/client.h"
#include "httpclient/status.h"

namespace pivra::xhttp::testsrv {

struct SeenRequest {
  std::string method;
  std::string target;  // as written on the request line
  Headers headers;
  std::string body;
  int connection = 0;  // 1 for the first accepted connection
};

struct Reply {
  enum class Mode { Answer, Silent, HeadersThenStall };
  int status = 200;
  Headers headers;
  std::string body;
  Mode mode = Mode::Answer;
};

class TestServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  struct TLS {
    std::string certPEM;
    std::string keyPEM;
    // False: accept TCP connections and never answer the handshake.
    bool handshake = true;
    // The highest version the server speaks (TLS1_2_VERSION, ...); 0: any.
    int maxVersion = 0;
  };

  explicit TestServer(Handler handler = {}, std::optional<TLS> tls = std::nullopt)
      : handler_(std::move(handler)), tls_(std::move(tls)) {
    // OpenSSL writes to the socket without MSG_NOSIGNAL (a close_notify to a
    // client that is gone); the agent ignores SIGPIPE process-wide too.
    ::signal(SIGPIPE, SIG_IGN);
    if (tls_ && tls_->handshake) {
      ctx_ = MakeContext(tls_->certPEM, tls_->keyPEM);
      if (tls_->maxVersion) SSL_CTX_set_max_proto_version(ctx_, tls_->maxVersion);
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::pipe2(wake_, O_CLOEXEC);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~TestServer() {
    Stop();
    if (ctx_) SSL_CTX_free(ctx_);
  }

  void Stop() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::write(wake_[1], "x", 1);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    cv_.notify_all();
  }

  int Port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https with TLS).
  std::string URL(std::string_view path = "/", std::string_view host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) +
           std::string(path);
  }

  int Connections() const {
    std::lock_guard lk(mu_);
    return connections_;
  }
  std::vector<SeenRequest> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // Waits until n requests arrived; false after `limit`.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
  }

 private:
  static SSL_CTX* MakeContext(const std::string& certPEM, const std::string& keyPEM) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    return ctx;
  }

  void AcceptLoop() {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lk(mu_);
      if (stopped_) {
        ::close(fd);
        return;
      }
      fds_.push_back(fd);
      const int n = ++connections_;
      conns_.emplace_back([this, fd, n] { Serve(fd, n); });
    }
  }

  // One connection: plain or TLS reads and writes.
  struct Conn {
    int fd;
    SSL* ssl = nullptr;
    ssize_t Read(char* buf, size_t n) {
      if (ssl) {
        int r = SSL_read(ssl, buf, static_cast<int>(n));
        return r > 0 ? r : -1;
      }
      return ::recv(fd, buf, n, 0);
    }
    bool Write(std::string_view data) {
      while (!data.empty()) {
        ssize_t w = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                        : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (w <= 0) return false;
        data.remove_prefix(static_cast<size_t>(w));
      }
      return true;
    }
    // Holds the connection until the client or Stop() ends it.
    void Hold() {
      char buf[4096];
      while (Read(buf, sizeof buf) > 0) {
      }
    }
  };

  void Serve(int fd, int n) {
    Conn c{fd};
    if (tls_) {
      if (!tls_->handshake) return c.Hold();
      c.ssl = SSL_new(ctx_);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) != 1) {
        ERR_clear_error();
        SSL_free(c.ssl);
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
    std::string buf;
    for (bool open = true; open;) {
      SeenRequest req;
      if (!ReadRequest(c, buf, req)) break;
      req.connection = n;
      const std::string* conn_hdr = FindHeader(req.headers, "Connection");
      open = !(conn_hdr && strcasecmp(conn_hdr->c_str(), "close") == 0);
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      Reply r = handler_ ? handler_(req) : Reply{};
      if (r.mode == Reply::Mode::Silent) {
        c.Hold();
        break;
      }
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(StatusText(r.status)) + "\r\n";
      for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
      if (r.mode == Reply::Mode::HeadersThenStall) {
        out += "Content-Length: " + std::to_string(r.body.size() + 1000) + "\r\n\r\n" + r.body;
        c.Write(out);
        c.Hold();
        break;
      }
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
      if (req.method != "HEAD") out += r.body;
      if (!c.Write(out)) break;
    }
    if (c.ssl) {
      SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
    }
    // The descriptor stays open until Stop(), which may still shut it down.
    ::shutdown(fd, SHUT_RDWR);
  }

  static bool ReadRequest(Conn& c, std::string& buf, SeenRequest& req) {
    char chunk[16384];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t r = c.Read(chunk, sizeof chunk);
      if (r <= 0) return false;
      buf.append(chunk, static_cast<size_t>(r));
    }
    std::string_view head(buf.data(), end);
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t s1 = line.find(' '), s2 = line.rfind(' ');
    req.method = line.substr(0, s1);
    req.target = line.substr(s1 + 1, s2 - s1 - 1);
    size_t length = 0;
    while (eol != std::string_view::npos) {
      size_t next = head.find("\r\n", eol + 2);
      std::string_view h =
          head.substr(eol + 2, next == std::string_view::npos ? std::string_view::npos : next - eol - 2);
      size_t colon = h.find(':');
      std::string name(h.substr(0, colon));
      std::string_view value = colon == std::string_view::npos ? "" : h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.emplace_back(name, std::string(value));
      if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(std::string(value));
      eol = next;
    }
    buf.erase(0, end + 4);
    while (buf.size() < length) {
      ssize_t r = c.Read(chunk, sizeof chunk);
      if (r <= 0) return false;
      buf.append(chunk, static_cast<size_t>(r));
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    return true;
  }

  Handler handler_;
  std::optional<TLS> tls_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  int connections_ = 0;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
  std::vector<SeenRequest> requests_;
};

}  // namespace pivra::xhttp::testsrv
