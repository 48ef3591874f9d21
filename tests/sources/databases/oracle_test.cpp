// The Oracle dialect without a server: its query text, the checks made when
// the handle is built, and the run-time loading of the client library (a
// source whose library is missing fails in Run, naming the library).
#include "sources/databases/oracledb/oracle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sources/databases/harness.h"
#include "sources/databases/query_records.h"

namespace pivra::oracledb {
namespace {

using databases::QueryArg;
using ::testing::HasSubstr;

using databases::testing::BuilderQuery;
using databases::testing::CustomQuery;

// Checks how the Oracle source behaves up to the point where a server would be needed.
// OracleDialect and NewAdapter turn a query into text with numbered binds and the arguments to go
// with them. Connect checks the settings and returns a handle without loading anything; the client
// library is loaded only when that handle opens a connection. So bad settings are reported at
// set-up, whereas a missing library shows up later, as the error that ends a source's Run.
TEST(OracleQuery, Text) {
  struct Case {
    const char* name;
    config::DatabaseQuery query;
    int64_t limit;
    std::string text;
    std::vector<QueryArg> args;
  };
  const QueryArg cp{"CHECKPOINT", 42}, lim{"LIMIT", 1000};
  // Each occurrence gets a number and an argument of its own: a checkpoint used twice becomes :1
  // and :2 with 42 bound to both, and the appended limit is :3. Additional columns come out in
  // order of name, so host and app are selected as app, host.
  const std::vector<Case> cases = {
      {"builder with limit", BuilderQuery("logs", "id", {{"host", "hostname"}, {"app", "application"}}), 1000,
       R"(SELECT "id", "msg", "app", "host" FROM "logs" WHERE "id" > :1 ORDER BY "id" ASC FETCH FIRST :2 ROWS ONLY)",
       {cp, lim}},
      {"builder without limit", BuilderQuery("logs"), 0,
       R"(SELECT "id", "msg" FROM "logs" WHERE "id" > :1 ORDER BY "id" ASC)", {cp}},
      {"custom, checkpoint twice, limit clause appended",
       CustomQuery("SELECT * FROM t WHERE id > {{CHECKPOINT}} OR id = {{ CHECKPOINT }}"), 5,
       "SELECT * FROM t WHERE id > :1 OR id = :2 FETCH FIRST :3 ROWS ONLY", {cp, cp, {"LIMIT", 5}}},
      {"custom, own limit placeholder and no limit",
       CustomQuery("SELECT * FROM t WHERE id > {{CHECKPOINT}} AND ROWNUM <= {{LIMIT}}"), -1,
       "SELECT * FROM t WHERE id > :1 AND ROWNUM <= :2", {cp, {"LIMIT", -1}}},
      {"double quote doubled, not backslash-escaped", BuilderQuery(R"(x" ; DROP TABLE t; --)", R"(k"ey)"), 0,
       R"(SELECT "k""ey", "msg" FROM "x"" ; DROP TABLE t; --" WHERE "k""ey" > :1 ORDER BY "k""ey" ASC)", {cp}},
      {"backslash and non-ASCII kept as they are", BuilderQuery(R"(a\"b)" "\u00e9"), 0,
       R"(SELECT "id", "msg" FROM "a\""b)" "\u00e9" R"(" WHERE "id" > :1 ORDER BY "id" ASC)", {cp}},
      {"braces in a name are no placeholder", BuilderQuery("{{LIMIT}}"), 7,
       R"(SELECT "id", "msg" FROM "{{LIMIT}}" WHERE "id" > :1 ORDER BY "id" ASC FETCH FIRST :2 ROWS ONLY)",
       {cp, {"LIMIT", 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made once for both rounds below: a counter kept in the adapter would make the second text
    // start at :3 instead of :1.
    auto adapter = databases::NewAdapter(OracleDialect(), c.query);
    // Numbering starts again at :1 for every query.
    for (int round = 0; round < 2; round++) {
      // A limit of 0 or less appends no FETCH FIRST clause, but a {{LIMIT}} written in a custom
      // query is still bound, with -1 as given.
      auto q = adapter->SelectQuery(42, c.limit);
      ASSERT_TRUE(q) << q.error().Message();
      EXPECT_EQ(q->text, c.text);
      EXPECT_EQ(q->args, c.args);
    }
  }
}

TEST(OracleQuery, Refusals) {
  struct Case {
    config::DatabaseQuery query;
    std::string error;
  };
  // A bind written by hand as :1 does not count as the checkpoint: the source would have no place
  // for its position. An unknown placeholder is refused by name rather than sent to the server.
  const std::vector<Case> cases = {
      {BuilderQuery("lo\ngs"), R"(invalid name "lo\ngs": control characters are not allowed)"},
      {CustomQuery("SELECT * FROM t WHERE id > :1"), "missing '{{CHECKPOINT}}' placeholder in query"},
      {CustomQuery("SELECT * FROM t WHERE id > {{ROWID}}"), R"(unsupported placeholder "ROWID")"},
  };
  for (const auto& c : cases) {
    // Building the adapter reports nothing; a refusal arrives with the first SelectQuery.
    auto q = databases::NewAdapter(OracleDialect(), c.query)->SelectQuery(0, 10);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().Message(), c.error);
  }
}

// Valid as it stands, with two servers, so that each case below can spoil a single setting.
ConnectionSettings settings() {
  return {.servers = {{"db1.example", "2484"}, {"db2.example", "2484"}},
          .user = "u",
          .password = "p",
          .serviceName = "svc",
          .database = "db",
          .caCert = {},
          .caFile = {},
          .clientCertFile = std::nullopt,
          .clientKeyFile = std::nullopt};
}

TEST(OracleConnect, RefusesBadSettingsBeforeAnyConnection) {
  struct Case {
    const char* name;
    ConnectionSettings settings;
    std::string error;
  };
  // Each case is added with good settings and then changed through back(), which must happen
  // before the next push_back, as back() then means the newer case.
  std::vector<Case> cases;
  cases.push_back({"port not a number", settings(), "invalid port: 24x"});
  // The second server is the bad one: all of them are checked, not just the one that would be
  // tried first.
  cases.back().settings.servers[1].port = "24x";
  cases.push_back({"port out of range", settings(), "invalid port: 70000"});
  // A number, but above 65535, the highest port.
  cases.back().settings.servers[0].port = "70000";
  cases.push_back({"CA text without certificate", settings(), "invalid certificate in caCert[0]"});
  cases.back().settings.caCert = {"not PEM"};
  cases.push_back({"client certificate without key", settings(),
                   "client certificate file and client key file must be provided together"});
  // The file does not exist, yet the error is about the missing key: the pair is checked before
  // either file is read.
  cases.back().settings.clientCertFile = "/nonexistent/cert.pem";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Connect(c.settings);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Message(), c.error);
  }
}

TEST(OracleConnect, ConnectionsNameTheClientLibrary) {
  {
    auto db = Connect(settings(), "libpivra-no-such-client.so");
    ASSERT_TRUE(db) << db.error().Message();  // building the handle loads nothing
    auto conn = (*db)->Connect(rt::Context::Background());
    ASSERT_FALSE(conn);
    // Only part of the message is compared, because its end comes from the system's loader.
    EXPECT_THAT(conn.error().Message(),
                HasSubstr(R"(could not create connection: could not load the Oracle client library )"
                          R"("libpivra-no-such-client.so": libpivra-no-such-client.so: )"
                          "cannot open shared object file"));
  }
  {
    // A library that loads but is not the client library.
    auto db = Connect(settings(), "libc.so.6");
    // libc loads without trouble, so the failure comes from looking up the first function needed.
    // No loader text is involved, and the message can be compared in full.
    ASSERT_TRUE(db) << db.error().Message();
    auto conn = (*db)->Connect(rt::Context::Background());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(),
              R"(could not create connection: could not load the Oracle client library "libc.so.6": )"
              "no function OCIEnvNlsCreate");
  }
}

TEST(OracleSource, RunFailsNamingTheLibraryWhileSetUpSucceeds) {
  config::SourceOracle record;
  record.servers = {{.hostname = "127.0.0.1", .port = 2484}};
  record.serviceName = "svc";
  record.database = "db";
  record.sourceDatabaseAuthentication.username = "u";
  record.sourceDatabaseAuthentication.password = "p";
  record.sourceDatabaseCommon.query = BuilderQuery("logs");
  // Set-up succeeds with the library absent, so the error has to come out of Run.
  auto source = New("ora", 1 << 20, 1 << 16, std::make_shared<databases::testing::MemoryCheckpointer>(), nullptr,
                    record, {}, nullptr);
  ASSERT_TRUE(source) << source.error().Message();
  databases::testing::Running run(*source);
  auto err = run.WaitEnd();
  ASSERT_TRUE(err.has_value()) << "Run did not end";
  ASSERT_TRUE(*err);
  // The record names no library, so this is the default name. The test relies on the loader not
  // finding that library on the machine it runs on.
  EXPECT_THAT(err->Message(), HasSubstr(R"(Oracle client library "libclntsh.so")"));
  EXPECT_TRUE(run.notifier().Amounts().empty());  // nothing announced without a connection
}

}  // namespace
}  // namespace pivra::oracledb
