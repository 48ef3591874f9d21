// The "postgres", "mysql", "mssql" and "oracle" rows: what fails the
// generation's set-up, the one pipeline (identifier "") each starts, and the
// TLS files it loads.
#include "controller/database_setup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "controller/source_row_fixture.h"
#include "rt/judged_files.h"
#include "support/tempdir.h"
#include "support/test_ca.h"

namespace pivra::controller {
namespace {

template <class R>
R record(int64_t port, std::optional<std::string> certFile = std::nullopt) {
  R r;
  r.hostname = "127.0.0.1";
  r.port = port;
  r.database = "logs";
  r.sourceDatabaseAuthentication.username = "agent";
  if (certFile) r.sourceDatabaseAuthentication.clientCertFile = optional::Some(*certFile);
  r.sourceDatabaseCommon.limit = 1000;
  r.sourceDatabaseCommon.query = config::DatabaseQueryBuilder{
      .common = {}, .table = "t", .keyColumn = "id", .messageColumn = "msg", .additionalColumns = {}};
  return r;
}

// `r` with a CA file and a client certificate and key.
template <class R>
config::Source withFiles(R r, const std::string& caFile, const std::string& certFile, const std::string& keyFile) {
  auto& auth = r.sourceDatabaseAuthentication;
  auth.caFile = {caFile};
  auth.clientCertFile = optional::Some(certFile);
  auth.clientKeyFile = optional::Some(keyFile);
  return r;
}

config::SourceOracle oracleRecord() {
  config::SourceOracle r;
  r.servers = {{.hostname = "127.0.0.1", .port = 1}};
  r.serviceName = "logs";
  r.sourceDatabaseCommon = record<config::SourcePostgres>(1).sourceDatabaseCommon;
  return r;
}

class DatabaseSetupTest : public testing::SourceRowTest {
 protected:
  DatabaseSetupTest() : SourceRowTest("db", "postgres") {}

  Error Setup(const std::string& type, config::Source source) {
    return SetupRow(type, source, nullptr, {.MaxBatchSize = 1 << 20, .MaxEventSize = 0});
  }
};

TEST_F(DatabaseSetupTest, WhatTheFirstSourceCannotBeBuiltFromFailsTheSetUp) {
  struct refusal {
    std::string type;
    config::Source source;
    std::string error;
  };
  const std::vector<refusal> cases = {
      {"postgres", record<config::SourcePostgres>(5432, "/c.pem"),
       "client certificate file and client key file must be provided together"},
      {"mysql", record<config::SourceMySQL>(3306, "/c.pem"),
       "client certificate file and client key file must be provided together"},
      {"mysql", record<config::SourceMySQL>(70000), "invalid port: 70000"},
      {"mssql", record<config::SourceSQLServer>(1433, "/c.pem"),
       "client certificate file and client key file must be provided together"},
      {"mssql", record<config::SourceSQLServer>(70000), "invalid port: 70000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(Setup(c.type, c.source).Message(), c.error);
  }
  EXPECT_TRUE(builder->Identifiers().empty());
}

// Nothing listens on the port: the set-up succeeds (no connection is made
// before Run) and the source's Run fails later, to be restarted.
TEST_F(DatabaseSetupTest, EachRowStartsOnePipelineWithoutIdentifier) {
  EXPECT_FALSE(Setup("postgres", record<config::SourcePostgres>(1)));
  EXPECT_FALSE(Setup("mysql", record<config::SourceMySQL>(1)));
  EXPECT_FALSE(Setup("mssql", record<config::SourceSQLServer>(1)));
  EXPECT_EQ(builder->Identifiers(), (std::vector<std::string>{"", "", ""}));
}

// A reload's check read and judged the CA file, the client certificate and
// its key; each was then rewritten and caught half way (a copy under way)
// before the set-up, which loads them as judged.
TEST_F(DatabaseSetupTest, TheTLSFilesAreLoadedAsTheReloadJudgedThem) {
  auto ca = pivra::testing::TestCA::Create();
  ASSERT_TRUE(ca) << ca.error().Message();
  pivra::testing::TempDir dir("pivra-dbsetup");
  const std::string caFile = dir.str() + "/ca.pem", certFile = dir.str() + "/client.pem",
                    keyFile = dir.str() + "/client.key";
  auto judged = std::make_shared<const rt::JudgedFiles>(rt::JudgedFiles{
      {caFile, (*ca)->CACertPEM()}, {certFile, (*ca)->ClientCertPEM()}, {keyFile, (*ca)->ClientKeyPEM()}});
  for (const auto& [path, text] : *judged) std::ofstream(path, std::ios::binary) << text.substr(0, text.size() / 2);
  const std::vector<std::pair<std::string, config::Source>> sources = {
      {"postgres", withFiles(record<config::SourcePostgres>(1), caFile, certFile, keyFile)},
      {"mysql", withFiles(record<config::SourceMySQL>(1), caFile, certFile, keyFile)},
      {"mssql", withFiles(record<config::SourceSQLServer>(1), caFile, certFile, keyFile)},
      {"oracle", withFiles(oracleRecord(), caFile, certFile, keyFile)},
  };
  for (const auto& [type, source] : sources) {
    SCOPED_TRACE(type);
    EXPECT_EQ(Setup(type, source).Message(), "invalid certificate in " + caFile) << "not judged: read as cut";
  }
  EXPECT_TRUE(builder->Identifiers().empty());

  genCtx = rt::WithValue(genCtx, rt::kJudgedFilesKey, judged);
  for (const auto& [type, source] : sources) {
    SCOPED_TRACE(type);
    const Error err = Setup(type, source);
    EXPECT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(builder->Identifiers(), (std::vector<std::string>{"", "", "", ""}));
}

}  // namespace
}  // namespace pivra::controller
