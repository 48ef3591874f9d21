// The SQL Server connection never falls back to plain text and verifies the
// server: a fake server answers the client's pre-login packet saying it
// cannot (or will not) encrypt, and the driver must give up before sending
// its log-in packet; or it runs the TLS handshake (inside pre-login
// packets, as the protocol does) with a certificate the client trusts or
// not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <thread>

#include "sources/databases/mssqldb/sqlserver.h"
#include "sources/databases/mssqldb/tdsconf.h"
#include "support/test_ca.h"

namespace pivra::mssqldb {
namespace {

using databases::ConnectionSettings;

// TDS packet types.
constexpr uint8_t kPreLogin = 0x12;
constexpr uint8_t kReply = 0x04;
constexpr uint8_t kLogin7 = 0x10;

// Accepts one connection, answers its pre-login packet with `encryption`
// as the server's ENCRYPTION option. Without a TLS context it notes the
// type of the next packet the client sends (a TLS handshake or the log-in)
// and hangs up; with one it runs the server's side of the handshake and
// hangs up once the handshake is complete or has failed.
class FakeServer {
 public:
  explicit FakeServer(uint8_t encryption, SSL_CTX* tls = nullptr) : encryption_(encryption), tls_(tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "listen: " << strerror(errno);
      return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  ~FakeServer() {
    thread_ = {};
    if (fd_ >= 0) ::close(fd_);
  }

  int Port() const { return port_; }
  // The password of the log-in packet, if one came (ASCII only); call after
  // the client has given up.
  std::string LogInPassword() {
    thread_ = {};
    if (login_.size() < 48) return "";
    const size_t at = login_[44] | (size_t{login_[45]} << 8), chars = login_[46] | (size_t{login_[47]} << 8);
    std::string password;
    for (size_t i = 0; i < chars && at + 2 * i < login_.size(); i++) {
      const uint8_t b = login_[at + 2 * i] ^ 0xa5;  // stored nibble-swapped and XORed
      password += static_cast<char>((b << 4 | b >> 4) & 0xff);
    }
    return password;
  }
  // Whether the TLS handshake completed; call after the client has given up.
  bool Handshaken() {
    thread_ = {};
    return handshaken_;
  }
  // The types of the packets the client sent, in order; call after the
  // client has given up.
  std::vector<uint8_t> Packets() {
    thread_ = {};
    return packets_;
  }

 private:
  static bool readFull(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 10000) <= 0) return false;
      const ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  void serve() {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 10000) <= 0) return;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    for (;;) {
      uint8_t header[8];
      if (!readFull(c, header, sizeof header)) break;
      packets_.push_back(header[0]);
      const size_t length = (size_t{header[2]} << 8) | header[3];
      std::vector<uint8_t> body(length > 8 ? length - 8 : 0);
      if (!readFull(c, body.data(), body.size())) break;
      if (header[0] == kLogin7) login_ = body;
      if (header[0] == kPreLogin && !answered_) {
        answered_ = true;
        // VERSION (6 bytes) at offset 11, ENCRYPTION (1 byte) at 17.
        const std::vector<uint8_t> reply = {kReply, 0x01, 0x00, 26,   0x00, 0x00, 0x01, 0x00,  // header
                                            0x00,   0x00, 11,   0x00, 6,                       // VERSION
                                            0x01,   0x00, 17,   0x00, 1,                       // ENCRYPTION
                                            0xff,                                              // end
                                            16,     0x00, 0x10, 0x00, 0x00, 0x00, encryption_};
        if (::write(c, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
        if (tls_ != nullptr) {
          handshake(c);
          break;
        }
      } else {
        break;
      }
    }
    ::close(c);
  }

  // TLS records travel in pre-login packets until the handshake is all but
  // done.
  void handshake(int c) {
    SSL* ssl = SSL_new(tls_);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    for (;;) {
      // The client's last handshake record comes as a bare TLS record.
      uint8_t header[8];
      if (!readFull(c, header, 5)) break;
      const bool wrapped = header[0] == kPreLogin;
      if (wrapped && !readFull(c, header + 5, 3)) break;
      const size_t length = (size_t{header[wrapped ? 2 : 3]} << 8) | header[wrapped ? 3 : 4];
      std::vector<uint8_t> body(wrapped ? (length > 8 ? length - 8 : 0) : length);
      if (!readFull(c, body.data(), body.size())) break;
      if (!wrapped) BIO_write(in, header, 5);
      BIO_write(in, body.data(), static_cast<int>(body.size()));
      const int r = SSL_do_handshake(ssl);
      char* data = nullptr;
      const long n = BIO_get_mem_data(out, &data);
      if (n > 0) {
        std::vector<uint8_t> packet = {kPreLogin, 0x01, static_cast<uint8_t>((n + 8) >> 8),
                                       static_cast<uint8_t>(n + 8), 0, 0, 1, 0};
        packet.insert(packet.end(), data, data + n);
        (void)BIO_reset(out);
        if (::write(c, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size())) break;
      }
      if (r == 1) {
        handshaken_ = true;
        break;
      }
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) break;
    }
    SSL_free(ssl);
  }

  uint8_t encryption_;
  SSL_CTX* tls_;
  bool handshaken_ = false;
  int fd_ = -1;
  int port_ = 0;
  std::vector<uint8_t> packets_;
  std::vector<uint8_t> login_;
  bool answered_ = false;
  std::jthread thread_;
};

ConnectionSettings settings(int port) {
  return {.host = "127.0.0.1", .port = std::to_string(port), .user = "agent", .password = "sec;DRIVER=/nonexistent.so;pw={x=",
          .database = "logs"};
}

using SSLContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// The server's side of TLS with the test CA's server certificate, speaking
// every version from TLS 1.0 up to maxVersion (security level 0 lets it
// speak the old ones at all); null when it cannot be made.
SSLContext serverTLS(const pivra::testing::TestCA& ca, int maxVersion) {
  SSLContext tls(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!tls || SSL_CTX_set_cipher_list(tls.get(), "DEFAULT:@SECLEVEL=0") != 1 ||
      SSL_CTX_set_min_proto_version(tls.get(), TLS1_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(tls.get(), maxVersion) != 1 ||
      SSL_CTX_use_certificate_chain_file(tls.get(), ca.ServerCertPath().c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls.get(), ca.ServerKeyPath().c_str(), SSL_FILETYPE_PEM) != 1) {
    return SSLContext(nullptr, SSL_CTX_free);
  }
  return tls;
}

std::vector<uint8_t> packetsOf(FakeServer& server, databases::DB& db) {
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), std::chrono::seconds(10));
  auto conn = db.Connect(ctx);
  cancel();
  EXPECT_FALSE(conn);
  return server.Packets();
}

// Without encryption required the same server gets the log-in packet: the
// fake speaks enough of the protocol for the refusal below to mean
// something. The password arrives whole, characters of the connection
// string's syntax included.
TEST(SQLServerEncryption, ControlTheFakeServerReceivesALogInWhenEncryptionIsOff) {
  FakeServer server(0x02);
  auto section = RegisterServer({.host = "127.0.0.1", .port = static_cast<unsigned>(server.Port())});
  ASSERT_TRUE(section) << section.error().Message();
  auto attributes = ConnectionAttributes(settings(server.Port()), *section);
  for (auto& a : attributes) {
    if (a.key == "Encryption") a.value = "off";
  }
  auto db = odbc::NewDB({.attributes = attributes});
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ(packetsOf(server, **db), (std::vector<uint8_t>{kPreLogin, kLogin7}));
  EXPECT_EQ(server.LogInPassword(), "sec;DRIVER=/nonexistent.so;pw={x=");
}

// A server that cannot encrypt is left before the log-in; one that says it
// will not encrypt gets a TLS handshake (inside pre-login packets) first.
TEST(SQLServerEncryption, AServerThatWillNotEncryptGetsNoLogIn) {
  struct ecase {
    const char* name;
    uint8_t encryption;
    std::vector<uint8_t> packets;
  };
  for (const auto& c : {ecase{"encryption not supported", 0x02, {kPreLogin}},
                        ecase{"encryption off", 0x00, {kPreLogin, kPreLogin}}}) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.encryption);
    auto db = Connect(settings(server.Port()));
    ASSERT_TRUE(db) << db.error().Message();
    EXPECT_EQ(packetsOf(server, **db), c.packets);
  }
}

// The server is trusted through the configured CA certificate alone: with
// the system's roots the driver abandons the handshake. A server that offers
// nothing newer than TLS 1.1 is left during the handshake too, though its
// certificate would be trusted.
TEST(SQLServerEncryption, TheServerCertificateAndTLSVersionAreChecked) {
  auto ca = pivra::testing::TestCA::Create();
  ASSERT_TRUE(ca) << ca.error().Message();
  struct vcase {
    const char* name;
    std::vector<std::string> caCert;
    int maxVersion;  // SQL Server speaks up to TLS 1.2 inside the pre-login exchange
    bool handshaken;
  };
  const std::string trusted = (*ca)->CACertPEM();
  for (const auto& c : {vcase{"configured CA", {trusted}, TLS1_2_VERSION, true},
                        vcase{"system roots", {}, TLS1_2_VERSION, false},
                        vcase{"TLS 1.1", {trusted}, TLS1_1_VERSION, false},
                        vcase{"TLS 1.0", {trusted}, TLS1_VERSION, false}}) {
    SCOPED_TRACE(c.name);
    auto tls = serverTLS(**ca, c.maxVersion);
    ASSERT_TRUE(tls);
    FakeServer server(0x01, tls.get());
    ConnectionSettings s = settings(server.Port());
    s.host = "localhost";
    s.caCert = c.caCert;
    auto db = Connect(s);
    ASSERT_TRUE(db) << db.error().Message();
    auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), std::chrono::seconds(10));
    EXPECT_FALSE((*db)->Connect(ctx));
    cancel();
    EXPECT_EQ(server.Handshaken(), c.handshaken);
  }
}

}  // namespace
}  // namespace pivra::mssqldb
