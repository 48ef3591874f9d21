// The TLS material of the database connections: CA texts and files, client
// certificate and key files in their PEM forms, and the private copies the
// client libraries read.
#include "sources/databases/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/tempdir.h"
#include "support/test_ca.h"

namespace pivra::databases {
namespace {

using pivra::testing::TempDir;
using pivra::testing::TestCA;

std::string write(const TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.str() + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// `der` as one PEM block of type `type`.
std::string pem(const std::string& type, const std::string& der) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio(b, type.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size()));
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// The key in its algorithm's own form: SEC 1 for EC, PKCS #1 for RSA.
std::string traditionalDER(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int n = i2d_PrivateKey(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

class TLSMaterial : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = TestCA::Create();
    ASSERT_TRUE(ca);
    ca_ = std::move(*ca).release();
  }
  static void TearDownTestSuite() { delete ca_; }
  static TestCA* ca_;
  TempDir dir_{"pivra-dbtls"};
};
TestCA* TLSMaterial::ca_ = nullptr;

TEST_F(TLSMaterial, CreateTLSConfigRefusals) {
  const std::string garbage = write(dir_, "garbage.pem", "not a certificate");
  const std::string cert = write(dir_, "cert.pem", ca_->ServerCertPEM());
  struct refusal {
    std::vector<std::string> caCert, caFile;
    std::optional<std::string> certFile, keyFile;
    std::string error;
  };
  const std::vector<refusal> cases = {
      {{"nothing"}, {}, {}, {}, "invalid certificate in caCert[0]"},
      {{ca_->CACertPEM(), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}, {}, {}, {},
       "invalid certificate in caCert[1]"},
      {{}, {dir_.str() + "/missing.pem"}, {}, {}, "could not read " + dir_.str() + "/missing.pem"},
      {{}, {garbage}, {}, {}, "invalid certificate in " + garbage},
      {{}, {}, cert, {}, "client certificate file and client key file must be provided together"},
      {{}, {}, {}, cert, "client certificate file and client key file must be provided together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto cfg = CreateTLSConfig("db.example", c.caCert, c.caFile, c.certFile, c.keyFile);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(), c.error);
  }
}

TEST_F(TLSMaterial, CreateTLSConfigCollectsRootsAndTheClientCertificate) {
  const std::string caFile = write(dir_, "ca.pem", "comment\n" + ca_->CACertPEM());
  const std::string cert = write(dir_, "cert.pem", ca_->ServerCertPEM());
  const std::string key = write(dir_, "key.pem", ca_->ServerKeyPEM());
  auto cfg = CreateTLSConfig("db.example", {ca_->CACertPEM()}, {caFile}, cert, key);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->serverName, "db.example");
  EXPECT_EQ(cfg->rootsPEM, ca_->CACertPEM() + ca_->CACertPEM());
  ASSERT_TRUE(cfg->client);
  EXPECT_EQ(cfg->client->chainPEM, ca_->ServerCertPEM());

  auto system = CreateTLSConfig("db.example", {}, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(system);
  EXPECT_TRUE(system->rootsPEM.empty()) << "no CA configured: the system's roots";
  EXPECT_FALSE(system->client);
}

// A reload's check judged the files, rewritten since (cut here): they are
// taken as judged; a file it did not judge is read.
TEST_F(TLSMaterial, JudgedFilesAreTakenAsTheCheckReadThem) {
  const std::string caFile = write(dir_, "ca.pem", "cut"), otherCA = write(dir_, "other.pem", ca_->CACertPEM());
  const std::string cert = write(dir_, "cert.pem", "cut"), key = write(dir_, "key.pem", "cut");
  const rt::JudgedFiles judged{{caFile, ca_->CACertPEM()}, {cert, ca_->ClientCertPEM()}, {key, ca_->ClientKeyPEM()}};
  auto cfg = CreateTLSConfig("db.example", {}, {caFile, otherCA}, cert, key, &judged);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->rootsPEM, ca_->CACertPEM() + ca_->CACertPEM());
  ASSERT_TRUE(cfg->client);
  EXPECT_EQ(cfg->client->chainPEM, ca_->ClientCertPEM());
  EXPECT_EQ(cfg->client->keyPEM, decodeClientKey(ca_->ClientKeyPEM()).value_or(""));

  auto onDisk = CreateTLSConfig("db.example", {}, {otherCA}, cert, key);
  ASSERT_FALSE(onDisk);
  EXPECT_EQ(onDisk.error().Message(), "could not decode client certificate file: not PEM encoded");
}

TEST_F(TLSMaterial, ClientKeyForms) {
  EVP_PKEY* ec = nullptr;
  {
    BIO* b = BIO_new_mem_buf(ca_->ServerKeyPEM().data(), static_cast<int>(ca_->ServerKeyPEM().size()));
    ec = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
  }
  ASSERT_NE(ec, nullptr);
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  ASSERT_NE(rsa, nullptr);
  const std::string cert = write(dir_, "cert.pem", ca_->ServerCertPEM());
  struct keyCase {
    const char* name;
    std::string keyText;
    std::string error;  // empty: accepted
  };
  const std::vector<keyCase> cases = {
      {"PKCS #8", ca_->ServerKeyPEM(), ""},
      {"SEC 1", pem("EC PRIVATE KEY", traditionalDER(ec)), ""},
      {"PKCS #1", "text before the block\n" + pem("RSA PRIVATE KEY", traditionalDER(rsa)), ""},
      {"unsupported type", pem("DSA PRIVATE KEY", "xyz"), R"(could not decode client key file: unsupported type "DSA PRIVATE KEY")"},
      {"not PEM", "just text", "could not decode client key file: not PEM encoded"},
      {"broken key", pem("PRIVATE KEY", "not DER"), "could not parse private key: "},
      {"wrong algorithm label", pem("RSA PRIVATE KEY", traditionalDER(ec)), "could not parse private key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = write(dir_, "key.pem", c.keyText);
    auto out = readClientCertFiles(cert, key);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(out->keyPEM.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
      EXPECT_EQ(out->chainPEM, ca_->ServerCertPEM());
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Message().rfind(c.error, 0), 0u) << out.error().Message();
    }
  }
  EVP_PKEY_free(ec);
  EVP_PKEY_free(rsa);
}

TEST_F(TLSMaterial, ClientCertificateFileRefusals) {
  const std::string key = write(dir_, "key.pem", ca_->ServerKeyPEM());
  const std::string missing = dir_.str() + "/missing.pem";
  struct certCase {
    std::string certPath, keyPath;
    std::string error;
  };
  const std::vector<certCase> cases = {
      {write(dir_, "withkey.pem", ca_->ServerCertPEM() + ca_->ServerKeyPEM()), key,
       R"(could not decode client certificate file: unexpected type "PRIVATE KEY")"},
      {write(dir_, "text.pem", "no blocks"), key, "could not decode client certificate file: not PEM encoded"},
      {missing, key, "could not read client certificate file: open " + missing + ": No such file or directory"},
      {write(dir_, "cert.pem", ca_->ServerCertPEM()), missing,
       "could not read client key file: open " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto out = readClientCertFiles(c.certPath, c.keyPath);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.error);
  }
}

TEST_F(TLSMaterial, PrivateCopiesLiveAsLongAsTheirOwner) {
  const std::string cert = write(dir_, "cert.pem", ca_->ServerCertPEM());
  const std::string key = write(dir_, "key.pem", ca_->ServerKeyPEM());
  ::chmod(key.c_str(), 0644);  // some client libraries refuse such a key file
  auto cfg = CreateTLSConfig("h", {ca_->CACertPEM()}, {}, cert, key);
  ASSERT_TRUE(cfg);
  std::string dir;
  {
    auto files = TLSFiles::Write(*cfg);
    ASSERT_TRUE(files) << files.error().Message();
    dir = (*files)->Dir();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const auto& path : {(*files)->RootsFile(), (*files)->CertFile(), (*files)->KeyFile()}) {
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
    std::ifstream in((*files)->RootsFile());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), ca_->CACertPEM());
  }
  EXPECT_FALSE(std::filesystem::exists(dir));

  auto system = CreateTLSConfig("h", {}, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(system);
  auto files = TLSFiles::Write(*system);
  ASSERT_TRUE(files);
  EXPECT_EQ((*files)->RootsFile(), SystemRootsFile());
  EXPECT_TRUE((*files)->CertFile().empty());
}

}  // namespace
}  // namespace pivra::databases
