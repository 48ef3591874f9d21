// How the Oracle connections get their network and TLS settings: the
// connect descriptor (values written plain, quoted or refused) and the
// wallet the client library reads, as the fake library finds them when a
// connection attaches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_oci.h"
#include "sources/databases/oracledb/descriptor.h"
#include "sources/databases/oracledb/oci.h"
#include "sources/databases/oracledb/oracle.h"
#include "support/tempdir.h"
#include "support/test_ca.h"

namespace pivra::oracledb {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(OracleDescriptor, Text) {
  auto d = ConnectDescriptor({{"db1.example", "2484"}, {"10.0.0.2", "1522"}}, "logs.example", "/tmp/w-1");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(*d,
            "(DESCRIPTION=(CONNECT_TIMEOUT=60)(TRANSPORT_CONNECT_TIMEOUT=60)(SDU=2097152)(ADDRESS_LIST="
            "(ADDRESS=(PROTOCOL=TCPS)(HOST=db1.example)(PORT=2484))"
            "(ADDRESS=(PROTOCOL=TCPS)(HOST=10.0.0.2)(PORT=1522)))"
            "(CONNECT_DATA=(SERVICE_NAME=logs.example))"
            "(SECURITY=(MY_WALLET_DIRECTORY=/tmp/w-1)(SSL_SERVER_DN_MATCH=ON)(SSL_VERSION=1.2 or 1.3)))");
}

TEST(OracleDescriptor, HostileValuesAreQuotedOrRefused) {
  struct Case {
    std::string host, service, wallet;
    std::string want;  // a part of the descriptor, or the error
    bool refused;
  };
  const std::vector<Case> cases = {
      {"db)(HOST=evil", "s", "/w", "(HOST=\"db)(HOST=evil\")", false},
      {"h", "svc)(SERVER=DEDICATED", "/w", "(SERVICE_NAME=\"svc)(SERVER=DEDICATED\")", false},
      {"h", "s#comment", "/w", "(SERVICE_NAME=\"s#comment\")", false},
      {"h", "s", "/tmp dir/it's", "(MY_WALLET_DIRECTORY=\"/tmp dir/it's\")", false},
      {"h", "s=x", "/w", "(SERVICE_NAME=\"s=x\")", false},
      {"db\"1", "s", "/w",
       R"(invalid host name "db\"1": a double quote, a backslash or a control character cannot be written in a )"
       "connect descriptor",
       true},
      {"h", "s\\\")(X=1", "/w", R"x(invalid service name "s\\\")(X=1": )x", true},
      {"h", "s\n(X=1)", "/w", R"x(invalid service name "s\n(X=1)": )x", true},
      {"h", "", "/w", R"(invalid service name "": it is empty)", true},
      {"", "s", "/w", R"(invalid host name "": it is empty)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto d = ConnectDescriptor({{c.host, "1521"}}, c.service, c.wallet);
    if (c.refused) {
      ASSERT_FALSE(d) << *d;
      EXPECT_THAT(d.error().Message(), StartsWith(c.want));
    } else {
      ASSERT_TRUE(d) << d.error().Message();
      EXPECT_THAT(*d, HasSubstr(c.want));
    }
  }
  auto none = ConnectDescriptor({}, "s", "/w");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no server configured");
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class OracleWallet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testing::TestCA::Create();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::move(*ca);
  }

  static ConnectionSettings settings() {
    return {.servers = {{"localhost", "2484"}},
            .user = "agent",
            .password = "pw",
            .serviceName = "svc",
            .database = "",
            .caCert = {},
            .caFile = {},
            .clientCertFile = std::nullopt,
            .clientKeyFile = std::nullopt};
  }

  std::unique_ptr<testing::TestCA> ca_;
  fakeoci::FakeOCI fake_{PIVRA_FAKE_OCI};
};

TEST_F(OracleWallet, HoldsTheRootsAndTheClientCertificate) {
  struct Case {
    const char* name;
    ConnectionSettings settings;
    // Parts of the wallet, in this order.
    std::vector<std::string> parts;
    uint32_t credentials = oci::kCredRDBMS;
  };
  std::vector<Case> cases;
  cases.push_back({"CA text", settings(), {ca_->CACertPEM()}});
  cases.back().settings.caCert = {ca_->CACertPEM()};
  cases.push_back({"CA file", settings(), {ca_->CACertPEM()}});
  cases.back().settings.caFile = {ca_->CACertPath()};
  cases.push_back({"system roots", settings(), {readAll(databases::SystemRootsFile())}});
  cases.push_back({"client certificate and key, with the system roots", settings(),
                   {"-----BEGIN PRIVATE KEY-----\n", ca_->ServerCertPEM(), readAll(databases::SystemRootsFile())},
                   oci::kCredExternal});
  cases.back().settings.clientCertFile = ca_->ServerCertPath();
  cases.back().settings.clientKeyFile = ca_->ServerKeyPath();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Reset({});
    std::string dir;
    {
      auto db = Connect(c.settings, fake_.Path());
      ASSERT_TRUE(db) << db.error().Message();
      auto conn = (*db)->Connect(rt::Context::Background());
      ASSERT_TRUE(conn) << conn.error().Message();
      const auto r = fake_.Recorded();
      EXPECT_EQ(r.walletDirMode, 0700u);
      ASSERT_EQ(r.wallet.size(), 1u);
      const auto& [fileName, file] = *r.wallet.begin();
      EXPECT_EQ(fileName, "ewallet.pem");
      EXPECT_EQ(file.mode, 0600u);
      size_t at = 0;
      for (const auto& part : c.parts) {
        const size_t found = file.contents.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << "\nnot found in order in\n" << file.contents;
        at = found + part.size();
      }
      EXPECT_EQ(at, file.contents.size()) << "the roots come last";
      EXPECT_EQ(r.credentials, c.credentials);
      if (c.credentials == oci::kCredExternal) {
        EXPECT_EQ(r.user + r.password, "") << "no password sent";
      }
      const std::string key = "MY_WALLET_DIRECTORY=";
      const size_t k = r.descriptor.find(key);
      ASSERT_NE(k, std::string::npos);
      dir = r.descriptor.substr(k + key.size(), r.descriptor.find(')', k) - k - key.size());
      EXPECT_TRUE(std::filesystem::exists(dir));
    }
    EXPECT_FALSE(std::filesystem::exists(dir)) << "the wallet goes with the handle";
  }
}

TEST_F(OracleWallet, AHostileServiceNameFailsTheHandle) {
  auto s = settings();
  s.serviceName = "svc\")(SECURITY=";
  auto db = Connect(s, fake_.Path());
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().Message(), StartsWith(R"x(invalid service name "svc\")(SECURITY=": )x"));
}

}  // namespace
}  // namespace pivra::oracledb
