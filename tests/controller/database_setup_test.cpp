// The "postgres", "mysql" and "mssql" rows: what fails the generation's set-up, and
// the one pipeline (identifier "") each starts.
#include "controller/database_setup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controller/source_row_fixture.h"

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

}  // namespace
}  // namespace pivra::controller
