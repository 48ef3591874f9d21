// The client's handshake reports, its fixed dial address, and the typed
// error of failed transfers, against the in-test TLS server.
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "httpclient/options.h"
#include "httpclient/handshake_report.h"
#include "support/loopback_socket.h"
#include "support/test_ca.h"
#include "test_server.h"

namespace pivra::xhttp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsrv::Reply;
using testsrv::SeenRequest;
using testsrv::TestServer;

std::string DER(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return {};
  unsigned char* buf = nullptr;
  const int n = i2d_X509(cert, &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  X509_free(cert);
  return out;
}

std::unique_ptr<testing::TestCA> NewCA() {
  auto ca = testing::TestCA::Create();
  EXPECT_TRUE(ca) << ca.error().Message();
  return ca ? std::move(*ca) : nullptr;
}

TestServer::TLS ServerTLS(const testing::TestCA& ca, int maxVersion = 0) {
  return {.certPEM = ca.ServerCertPEM(), .keyPEM = ca.ServerKeyPEM(), .maxVersion = maxVersion};
}

Request Get(const std::string& url) {
  Request r;
  auto u = URL::Parse(url);
  EXPECT_TRUE(u) << url;
  if (u) r.url = *u;
  return r;
}

// The handshakes a client reported.
struct Seen {
  std::vector<TLSHandshake> handshakes;
  HTTPClientOption Option() {
    return WithTLSInspection([this](const TLSHandshake& h) { handshakes.push_back(h); });
  }
};

std::expected<Response, Error> Do(const std::vector<HTTPClientOption>& options, const std::string& url) {
  auto client = NewHTTPClient("localhost", options);
  if (!client) return std::unexpected(client.error());
  return (*client)->Do(rt::Context::Background(), Get(url));
}

TEST(TLSInspection, ReportsTheNegotiatedParametersAndTheVerifiedChain) {
  auto ca = NewCA();
  ASSERT_TRUE(ca);
  struct Case {
    int maxVersion;
    std::string version;
    std::string suitePrefix;
  };
  for (const Case& c : {Case{0, "TLS 1.3", "TLS_AES_"}, Case{TLS1_2_VERSION, "TLS 1.2", "TLS_ECDHE_ECDSA_WITH_"}}) {
    SCOPED_TRACE(c.version);
    TestServer server({}, ServerTLS(*ca, c.maxVersion));
    Seen seen;
    auto resp = Do({WithCACertificate(ca->CACertPEM()), seen.Option()}, server.URL("/a"));
    ASSERT_TRUE(resp) << resp.error().Message();
    ASSERT_EQ(seen.handshakes.size(), 1u);
    const TLSHandshake& h = seen.handshakes[0];
    EXPECT_TRUE(h.verified);
    EXPECT_EQ(h.version, c.version);
    EXPECT_THAT(h.cipherSuite, StartsWith(c.suitePrefix));
    EXPECT_EQ(h.group, "x25519");
    EXPECT_THAT(h.verifiedChain, ElementsAre(DER(ca->ServerCertPEM()), DER(ca->CACertPEM())));
    EXPECT_THAT(h.presentedChain, ElementsAre(DER(ca->ServerCertPEM())));
  }
}

TEST(TLSInspection, WithoutVerificationTheHandshakeHasNoVerifiedChain) {
  auto ca = NewCA();
  ASSERT_TRUE(ca);
  TestServer server({}, ServerTLS(*ca));
  Seen seen;
  // The system's roots do not know the test CA.
  auto resp = Do({WithInsecureSkipVerify(true, pivralog::Logger()), seen.Option()}, server.URL("/a"));
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_EQ(seen.handshakes.size(), 1u);
  EXPECT_TRUE(seen.handshakes[0].verified);
  EXPECT_TRUE(seen.handshakes[0].verifiedChain.empty());
  EXPECT_THAT(seen.handshakes[0].presentedChain, ElementsAre(DER(ca->ServerCertPEM())));
}

// An untrusted issuer and a name the certificate does not carry both fail
// verification; the error says which check failed and, when the handshake
// was inspected, what the server presented. Its text stays the transport's.
TEST(TLSInspection, CertificateFailuresCarryTheCodeAndThePresentedChain) {
  auto ca = NewCA();
  auto other = NewCA();
  ASSERT_TRUE(ca && other);
  TestServer server({}, ServerTLS(*ca));
  const std::string dial = "127.0.0.1:" + std::to_string(server.Port());
  struct Case {
    std::string name;
    std::string trusted;
    std::string url;
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"untrusted issuer", other->CACertPEM(), server.URL("/a"), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
       "unable to get local issuer certificate"},
      {"name mismatch", ca->CACertPEM(), "https://elsewhere.example:443/a", X509_V_ERR_HOSTNAME_MISMATCH,
       "hostname mismatch"},
  };
  for (const Case& c : cases) {
    for (bool inspect : {true, false}) {
      SCOPED_TRACE(c.name + (inspect ? " inspected" : " not inspected"));
      Seen seen;
      std::vector<HTTPClientOption> opts = {WithCACertificate(c.trusted), WithDialAddress("tcp", dial)};
      if (inspect) opts.push_back(seen.Option());
      auto resp = Do(opts, c.url);
      ASSERT_FALSE(resp);
      const auto* te = resp.error().As<TransportError>();
      ASSERT_NE(te, nullptr) << resp.error().Message();
      EXPECT_EQ(te->failure(), TransportFailure::kCertificate);
      EXPECT_EQ(te->details().verifyCode, c.code);
      EXPECT_EQ(te->details().verifyText, c.text);
      EXPECT_THAT(resp.error().Message(), StartsWith("Get \"" + c.url + "\": SSL"));
      if (inspect) {
        EXPECT_THAT(te->details().presentedChain, ElementsAre(DER(ca->ServerCertPEM())));
        EXPECT_EQ(te->details().failedCertificate, DER(ca->ServerCertPEM()));
        ASSERT_EQ(seen.handshakes.size(), 1u);
        EXPECT_FALSE(seen.handshakes[0].verified);
        EXPECT_EQ(seen.handshakes[0].verifyCode, c.code);
      } else {
        EXPECT_TRUE(te->details().presentedChain.empty());
      }
    }
  }
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(DialAddress, EveryConnectionGoesThereUnderTheURLsName) {
  auto ca = NewCA();
  ASSERT_TRUE(ca);
  TestServer server([](const SeenRequest&) { return Reply{.body = "here"}; }, ServerTLS(*ca));
  testing::LoopbackSocket nowhere(testing::LoopbackSocket::Kind::kRefusing);
  // The URL names a port where nothing listens; its host name is what the
  // certificate must match and what the Host header says.
  const std::string url = "https://localhost:" + std::to_string(nowhere.Port()) + "/x";
  const std::string dial = "127.0.0.1:" + std::to_string(server.Port());
  auto resp = Do({WithCACertificate(ca->CACertPEM()), WithDialAddress("tcp", dial)}, url);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "here");
  const std::vector<SeenRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string* host = FindHeader(seen[0].headers, "Host");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(*host, "localhost:" + std::to_string(nowhere.Port()));
}

TEST(DialAddress, RefusesWhatIsNotATCPAddress) {
  struct Case {
    std::string network, address, error;
  };
  const std::vector<Case> cases = {
      {"udp", "127.0.0.1:443", "unsupported network \"udp\""},
      {"tcp", "127.0.0.1", "invalid dial address \"127.0.0.1\""},
      {"tcp", "::1:443", "invalid dial address \"::1:443\""},
      {"tcp", "localhost:443", "invalid dial address \"localhost:443\""},
      {"tcp", "127.0.0.1:65536", "invalid dial address \"127.0.0.1:65536\""},
      {"tcp", "[::1]:443", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto client = NewHTTPClient("localhost", {WithDialAddress(c.network, c.address)});
    if (c.error.empty()) {
      EXPECT_TRUE(client);
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().Message(), c.error);
    }
  }
}

TEST(TransportError, RefusedConnectionsNameTheAddressOrTheProxy) {
  testing::LoopbackSocket refusing(testing::LoopbackSocket::Kind::kRefusing);
  const std::string port = std::to_string(refusing.Port());
  {
    SCOPED_TRACE("direct");
    auto resp = Do({}, "https://127.0.0.1:" + port + "/a");
    ASSERT_FALSE(resp);
    const auto* te = resp.error().As<TransportError>();
    ASSERT_NE(te, nullptr) << resp.error().Message();
    EXPECT_EQ(te->failure(), TransportFailure::kConnect);
    EXPECT_EQ(te->details().remoteAddress, "127.0.0.1:" + port);
    EXPECT_EQ(te->details().cause, "connect: connection refused");
    EXPECT_THAT(resp.error().Message(), StartsWith("Get \"https://127.0.0.1:" + port + "/a\": Failed to connect"));
  }
  {
    SCOPED_TRACE("through a proxy");
    auto proxy = URL::Parse("http://127.0.0.1:" + port);
    ASSERT_TRUE(proxy);
    auto resp = Do({WithProxy([p = *proxy](const URL&) -> std::expected<std::optional<URL>, Error> { return p; })},
                   "https://localhost:443/a");
    ASSERT_FALSE(resp);
    const auto* te = resp.error().As<TransportError>();
    ASSERT_NE(te, nullptr) << resp.error().Message();
    EXPECT_EQ(te->failure(), TransportFailure::kProxyConnect);
    EXPECT_EQ(te->details().cause, "connect: connection refused");
    EXPECT_THAT(resp.error().Message(), HasSubstr("Failed to connect"));
  }
}

}  // namespace
}  // namespace pivra::xhttp
