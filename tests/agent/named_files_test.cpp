// What a reload reads of the certificate, key and CA files a configuration
// names: a digest that follows the content, and the files it refuses (one
// that cannot be read, a certificate whose key does not match), each with
// its path.
#include "agent/named_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "domain/config/defaults.h"
#include "domain/config/parse.h"
#include "support/tempdir.h"
#include "support/test_ca.h"

namespace pivra::agent {
namespace {

class NamedFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { config::InitDefaults(); }

  void SetUp() override {
    for (auto* ca : {&a_, &b_}) {
      auto made = testing::TestCA::Create();
      ASSERT_TRUE(made) << made.error().Message();
      *ca = std::move(*made);
    }
  }

  std::string File(const std::string& name, const std::string& content) {
    const std::string path = dir_.str() + "/" + name;
    std::ofstream(path, std::ios::trunc) << content;
    return path;
  }
  std::string Missing() const { return dir_.str() + "/missing.pem"; }

  // A syslog TLS source, a database source with a client certificate and
  // a list of CA files, and a sink with a CA file.
  static config::PipelineConfig Config(const std::string& cert, const std::string& key, const std::string& clientsCA,
                                       const std::string& dbCert, const std::string& dbKey,
                                       const std::string& dbCA, const std::string& sinkCA) {
    const std::string text =
        "sources:\n"
        "  t:\n    type: syslog_tls\n    port: 6514\n    certificateFile: " + cert + "\n    keyFile: " + key +
        "\n    clientAuthentication:\n      type: ca\n      caFile: " + clientsCA + "\n    sink: s\n"
        "  db:\n    type: postgres\n    hostname: h\n    database: d\n    username: u\n    password: p\n"
        "    caFile: [" + dbCA + ", " + sinkCA + "]\n    clientCertFile: " + dbCert + "\n    clientKeyFile: " + dbKey +
        "\n    query:\n      type: builder\n      table: t\n      keyColumn: id\n      messageColumn: m\n"
        "    sink: s\n"
        "sinks:\n  s:\n    type: hec\n    url: https://h.example.com\n    token: t\n    tls:\n      caFile: " + sinkCA +
        "\n";
    auto [parsed, err] =
        config::NewConfigContext({.AllowInsecureHTTP = true, .AllowRemoteCMD = true, .AllowNoPipelines = true})
            .Init(text);
    EXPECT_FALSE(err) << err.Message();
    return parsed.config.pipelineConfig;
  }

  pivra::testing::TempDir dir_{"named-files"};
  std::unique_ptr<testing::TestCA> a_, b_;
};

TEST_F(NamedFilesTest, DigestsFollowTheContent) {
  const std::string cert = File("cert.pem", a_->ServerCertPEM()), key = File("key.pem", a_->ServerKeyPEM());
  const std::string clients = File("clients.pem", a_->CACertPEM());
  const std::string dbCert = File("db.pem", b_->ClientCertPEM()), dbKey = File("db-key.pem", b_->ClientKeyPEM());
  const std::string dbCA = File("db-ca.pem", b_->CACertPEM()), shared = File("shared.pem", a_->CACertPEM());
  const config::PipelineConfig config = Config(cert, key, clients, dbCert, dbKey, dbCA, shared);

  const NamedFilesRead first = ReadNamedFiles(config);
  EXPECT_TRUE(first.problems.empty()) << first.problems[0].err.Message();
  // A file named twice (a database CA that is also the sink's) once.
  EXPECT_EQ(first.digests.size(), 7u);
  EXPECT_EQ(ReadNamedFiles(config).digests, first.digests);

  // Each file's content counts, whatever its role.
  for (const std::string& path : {cert, key, clients, dbCert, dbKey, dbCA, shared}) {
    SCOPED_TRACE(path);
    std::string before;
    std::getline(std::ifstream(path), before, '\0');
    std::ofstream(path, std::ios::app) << "\n";
    const NamedFilesRead changed = ReadNamedFiles(config);
    EXPECT_TRUE(changed.problems.empty()) << changed.problems[0].err.Message();
    EXPECT_NE(changed.digests.at(path), first.digests.at(path));
    std::ofstream(path, std::ios::trunc) << before;
    EXPECT_EQ(ReadNamedFiles(config).digests, first.digests);
  }
}

TEST_F(NamedFilesTest, FilesThatCannotBeUsedAreNamed) {
  const std::string cert = File("cert.pem", a_->ServerCertPEM()), key = File("key.pem", a_->ServerKeyPEM());
  const std::string otherKey = File("other-key.pem", b_->ServerKeyPEM());
  const std::string dbCert = File("db.pem", b_->ClientCertPEM()), dbKey = File("db-key.pem", b_->ClientKeyPEM());
  const std::string ca = File("ca.pem", a_->CACertPEM()), notPEM = File("half.pem", "-----BEGIN");
  const std::string gone = "no such file or directory";
  const struct {
    const char* name;
    config::PipelineConfig config;
    std::vector<std::pair<std::string, std::string>> problems;  // path, error
  } cases[] = {
      {"all usable", Config(cert, key, ca, dbCert, dbKey, ca, ca), {}},
      {"a CA file missing",
       Config(cert, key, Missing(), dbCert, dbKey, ca, ca),
       {{Missing(), "open " + Missing() + ": " + gone}}},
      {"the sink's CA file missing, also a database CA file",
       Config(cert, key, ca, dbCert, dbKey, ca, Missing()),
       {{Missing(), "open " + Missing() + ": " + gone}}},
      {"a server key of another certificate",
       Config(cert, otherKey, ca, dbCert, dbKey, ca, ca),
       {{cert, "certificate and key \"" + otherKey + "\" do not match"}}},
      {"a database client key of another certificate",
       Config(cert, key, ca, dbCert, key, ca, ca),
       {{dbCert, "certificate and key \"" + key + "\" do not match"}}},
      {"a certificate half written",
       Config(notPEM, key, ca, dbCert, dbKey, ca, ca),
       {{notPEM, "no certificate found"}}},
      {"a key half written", Config(cert, notPEM, ca, dbCert, dbKey, ca, ca), {{notPEM, "no private key found"}}},
      {"a key missing",
       Config(cert, Missing(), ca, dbCert, dbKey, ca, ca),
       {{Missing(), "open " + Missing() + ": " + gone}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NamedFilesRead read = ReadNamedFiles(c.config);
    std::vector<std::pair<std::string, std::string>> problems;
    for (const auto& p : read.problems) problems.emplace_back(p.path, p.err.Message());
    EXPECT_EQ(problems, c.problems);
  }
  // An unreadable file's entry differs from what it holds once it can be
  // read.
  const NamedFilesRead missing = ReadNamedFiles(Config(cert, key, Missing(), dbCert, dbKey, ca, ca));
  File("missing.pem", a_->CACertPEM());
  EXPECT_NE(ReadNamedFiles(Config(cert, key, Missing(), dbCert, dbKey, ca, ca)).digests, missing.digests);
}

// A CA file with no certificate in it (emptied, or caught half written by a
// copy under way), whether a syslog TLS source's client CA, a sink's (also a
// database's here) or a database's own, is refused with its path, as a
// certificate file is; one named twice is named once.
TEST_F(NamedFilesTest, CAFilesWithoutACertificateAreNamed) {
  const std::string cert = File("cert.pem", a_->ServerCertPEM()), key = File("key.pem", a_->ServerKeyPEM());
  const std::string dbCert = File("db.pem", b_->ClientCertPEM()), dbKey = File("db-key.pem", b_->ClientKeyPEM());
  const std::string ca = File("ca.pem", a_->CACertPEM());
  const std::string directory = dir_.str() + "/a-directory";
  std::filesystem::create_directory(directory);
  const struct {
    const char* name;
    std::string path;
    std::string error;
  } contents[] = {
      {"empty", File("empty.pem", ""), "no certificate found"},
      {"garbage", File("garbage.pem", "not a certificate\n-----BEGIN CERTIFICATE-----\nAAAA\n"),
       "no certificate found"},
      {"a private key", File("a-key.pem", a_->ServerKeyPEM()), "no certificate found"},
      {"a directory", directory, "read " + directory + ": is a directory"},
  };
  const struct {
    const char* name;
    std::function<config::PipelineConfig(const std::string&)> naming;
  } roles[] = {
      {"client CA", [&](const std::string& f) { return Config(cert, key, f, dbCert, dbKey, ca, ca); }},
      {"sink CA, also a database CA", [&](const std::string& f) { return Config(cert, key, ca, dbCert, dbKey, ca, f); }},
      {"database CA", [&](const std::string& f) { return Config(cert, key, ca, dbCert, dbKey, f, ca); }},
  };
  for (const auto& role : roles) {
    for (const auto& content : contents) {
      SCOPED_TRACE(std::string(role.name) + ", " + content.name);
      const NamedFilesRead read = ReadNamedFiles(role.naming(content.path));
      std::vector<std::pair<std::string, std::string>> problems;
      for (const auto& p : read.problems) problems.emplace_back(p.path, p.err.Message());
      EXPECT_EQ(problems, (std::vector<std::pair<std::string, std::string>>{{content.path, content.error}}));
    }
  }
  // A bundle whose certificate follows other blocks is a CA file.
  const std::string bundle = File("bundle.pem", a_->ServerKeyPEM() + a_->CACertPEM());
  EXPECT_TRUE(ReadNamedFiles(Config(cert, key, bundle, dbCert, dbKey, bundle, bundle)).problems.empty());
}

}  // namespace
}  // namespace pivra::agent
