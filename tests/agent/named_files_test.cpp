// What a reload reads of the certificate, key and CA files a configuration
// names: a digest that follows the content, and the files it refuses (one
// that cannot be read, a certificate whose key does not match), each with
// its path.
#include "agent/named_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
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

// A chain or bundle caught half copied: its first certificate whole, the
// next cut off (the loaders stop quietly before such a block, or fail on
// it) or damaged. Each is refused with its path, whatever names it; the
// same files whole, with text around the blocks, are not.
TEST_F(NamedFilesTest, HalfWrittenChainsAndBundlesAreNamed) {
  const std::string cert = File("cert.pem", a_->ServerCertPEM()), key = File("key.pem", a_->ServerKeyPEM());
  const std::string dbCert = File("db.pem", b_->ClientCertPEM()), dbKey = File("db-key.pem", b_->ClientKeyPEM());
  const std::string ca = File("ca.pem", a_->CACertPEM());
  // A leaf or CA followed by the certificate it is copied with: the chain's
  // issuer, the bundle's second CA.
  const struct {
    const char* name;
    std::string first, second;
    std::function<config::PipelineConfig(const std::string&)> naming;
  } roles[] = {
      {"server chain", a_->ServerCertPEM(), a_->CACertPEM(),
       [&](const std::string& f) { return Config(f, key, ca, dbCert, dbKey, ca, ca); }},
      {"client CA bundle", a_->CACertPEM(), b_->CACertPEM(),
       [&](const std::string& f) { return Config(cert, key, f, dbCert, dbKey, ca, ca); }},
      {"sink CA bundle, also a database's", a_->CACertPEM(), b_->CACertPEM(),
       [&](const std::string& f) { return Config(cert, key, ca, dbCert, dbKey, ca, f); }},
      {"database CA bundle", b_->CACertPEM(), a_->CACertPEM(),
       [&](const std::string& f) { return Config(cert, key, ca, dbCert, dbKey, f, ca); }},
      {"database client chain", b_->ClientCertPEM(), b_->CACertPEM(),
       [&](const std::string& f) { return Config(cert, key, ca, f, dbKey, ca, ca); }},
  };
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n";
  const struct {
    const char* name;
    std::function<std::string(const std::string&)> second;  // of the second certificate
    std::string error;                                      // with %s for the path
  } cuts[] = {
      {"in its body", [](const std::string& p) { return p.substr(0, p.size() / 2); },
       "PEM block 2 of %s is cut off or damaged"},
      {"in its begin line", [](const std::string& p) { return p.substr(0, 15); },
       "PEM block 2 of %s is cut off or damaged"},
      {"with its begin line only", [](const std::string& p) { return p.substr(0, p.find('\n') + 1); },
       "PEM block 2 of %s is cut off or damaged"},
      {"in its end line", [](const std::string& p) { return p.substr(0, p.size() - 8); },
       "PEM block 2 of %s is cut off or damaged"},
      {"whole but not a certificate", [&](const std::string&) { return damaged; },
       "the certificate in PEM block 2 of %s does not parse"},
  };
  int n = 0;
  for (const auto& role : roles) {
    for (const auto& cut : cuts) {
      SCOPED_TRACE(std::string(role.name) + ", the second certificate " + cut.name);
      const std::string path = File("half-" + std::to_string(++n) + ".pem", role.first + cut.second(role.second));
      const NamedFilesRead read = ReadNamedFiles(role.naming(path));
      std::vector<std::pair<std::string, std::string>> problems;
      for (const auto& p : read.problems) problems.emplace_back(p.path, p.err.Message());
      std::string error = cut.error;
      error.replace(error.find("%s"), 2, "\"" + path + "\"");
      EXPECT_EQ(problems, (std::vector<std::pair<std::string, std::string>>{{path, error}}));
    }
    SCOPED_TRACE(std::string(role.name) + ", whole");
    for (const std::string& whole :
         {role.first + role.second, role.first + "\n" + role.second.substr(0, role.second.size() - 1),
          "# first\n" + role.first + "# second\n" + role.second + "# the end\n-- \n"}) {
      const std::string path = File("whole-" + std::to_string(++n) + ".pem", whole);
      const NamedFilesRead read = ReadNamedFiles(role.naming(path));
      EXPECT_TRUE(read.problems.empty()) << read.problems[0].err.Message() << "\n" << whole;
    }
  }
}

// Certificates and keys that are whole and match, but that their source's
// own set-up does not load: a database client certificate file that holds
// its key as well, and a server key too weak for the syslog TLS source's
// protocol versions (loaded from TLS 1.0 on, which lowers the bar).
TEST_F(NamedFilesTest, FilesTheirSetUpRefusesAreNamed) {
  const std::string cert = File("cert.pem", a_->ServerCertPEM()), key = File("key.pem", a_->ServerKeyPEM());
  const std::string dbKey = File("db-key.pem", b_->ClientKeyPEM()), ca = File("ca.pem", a_->CACertPEM());
  const std::string dbCertAndKey = File("db.pem", b_->ClientCertPEM() + b_->ClientKeyPEM());
  const NamedFilesRead db = ReadNamedFiles(Config(cert, key, ca, dbCertAndKey, dbKey, ca, ca));
  ASSERT_EQ(db.problems.size(), 1u);
  EXPECT_EQ(db.problems[0].path, dbCertAndKey);
  EXPECT_EQ(db.problems[0].err.Message(), "could not decode client certificate file: unexpected type \"PRIVATE KEY\"");

  const std::string weakCert = dir_.str() + "/weak.pem", weakKey = dir_.str() + "/weak-key.pem";
  const std::string make = "openssl req -x509 -newkey rsa:512 -nodes -keyout " + weakKey + " -out " + weakCert +
                           " -days 2 -subj /CN=weak >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0) << "openssl could not make a certificate";
  auto weak = [&](const std::string& minVersion) {
    const std::string text =
        "sources:\n  t:\n    type: syslog_tls\n    port: 6514\n    certificateFile: " + weakCert +
        "\n    keyFile: " + weakKey + "\n    tls:\n      minVersion: \"" + minVersion +
        "\"\n    sink: s\nsinks:\n  s:\n    type: hec\n    url: https://h.example.com\n    token: t\n";
    auto [parsed, err] = config::NewConfigContext({.AllowNoPipelines = true}).Init(text);
    EXPECT_FALSE(err) << err.Message();
    return ReadNamedFiles(parsed.config.pipelineConfig).problems;
  };
  const auto refused = weak("1_2");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].path, weakCert);
  EXPECT_THAT(refused[0].err.Message(), ::testing::StartsWith("could not load certificate \"" + weakCert + "\": "));
  EXPECT_THAT(refused[0].err.Message(), ::testing::HasSubstr("too small"));
  EXPECT_TRUE(weak("1_0").empty());
}

}  // namespace
}  // namespace pivra::agent
