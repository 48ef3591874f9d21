// The ODBC layer (connection, binding, fetching, errors, cancelling) against
// a real PostgreSQL 15 through its ODBC driver, over TLS with the server's
// certificate verified.
#include <gtest/gtest.h>

#include <thread>

#include "scenarios.h"
#include "sources/databases/mssqldb/odbc.h"

namespace pivra::databases::testing {
namespace {

using mssqldb::odbc::Attribute;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ServerEnvironment(StartPostgres));

std::vector<Attribute> attributes(std::string password = kAgentPassword, std::string sslmode = "verify-full") {
  return {{"DRIVER", "PostgreSQL Unicode"},
          {"SERVERNAME", "localhost"},
          {"PORT", std::to_string(ServerEnvironment::Server()->Port())},
          {"DATABASE", kDatabase},
          {"UID", kAgentUser},
          {"PWD", std::move(password)},
          {"SSLMODE", std::move(sslmode)},
          {"pqopt", "sslrootcert=" + ServerEnvironment::CA()->CACertPath()}};
}

std::unique_ptr<Conn> connect(mssqldb::odbc::Options o = {.attributes = attributes()}) {
  auto db = mssqldb::odbc::NewDB(std::move(o));
  EXPECT_TRUE(db) << db.error().Message();
  if (!db) return nullptr;
  auto conn = (*db)->Connect(rt::Context::Background());
  EXPECT_TRUE(conn) << conn.error().Message();
  return conn ? std::move(*conn) : nullptr;
}

TEST(ODBC, BindsParametersAndReadsTextNullsAndLongValues) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  const std::vector<QueryArg> args = {{"CHECKPOINT", -9000000000LL}, {"LIMIT", 3}};
  auto rows = conn->Query(rt::Context::Background(),
                          "SELECT g::bigint + ? AS id, repeat('x', 10000) || 'é' AS msg, NULL::text AS n "
                          "FROM generate_series(1, 10) g LIMIT ?",
                          args);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ((*rows)->Columns(), (std::vector<std::string>{"id", "msg", "n"}));
  std::vector<std::string> ids;
  while ((*rows)->Next()) {
    ids.emplace_back(*(*rows)->Value(0));
    EXPECT_EQ((*rows)->Value(1), std::string(10000, 'x') + "é");
    EXPECT_EQ((*rows)->Value(2), std::nullopt);
  }
  EXPECT_FALSE((*rows)->Err());
  EXPECT_EQ(ids, (std::vector<std::string>{"-8999999999", "-8999999998", "-8999999997"}));
}

TEST(ODBC, TheStatementFunctionRewritesWhatRuns) {
  auto conn = connect({.attributes = attributes(), .statement = [](const std::string& text, std::span<const QueryArg> a) {
                         return Query{text + " + ?", {a[0], a[0]}};
                       }});
  ASSERT_TRUE(conn);
  const std::vector<QueryArg> args = {{"CHECKPOINT", 20}};
  auto rows = conn->Query(rt::Context::Background(), "SELECT ?::bigint", args);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_TRUE((*rows)->Next());
  EXPECT_EQ((*rows)->Value(0), "40");
}

TEST(ODBC, ErrorsCarryTheServersMessage) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  auto rows = conn->Query(rt::Context::Background(), "SELECT * FROM no_such_table", {});
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().Message().find("could not run the query:"), std::string::npos) << rows.error().Message();
  EXPECT_NE(rows.error().Message().find("no_such_table"), std::string::npos) << rows.error().Message();

  // The connection is still usable after a failed statement.
  auto ok = conn->Query(rt::Context::Background(), "SELECT 1", {});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE((*ok)->Next());
}

TEST(ODBC, FailedLogInsNeverShowThePassword) {
  for (const auto& [password, sslmode] : {std::pair<std::string, std::string>{"wrong-secret-pw", "verify-full"},
                                          {kAgentPassword, "disable"}}) {
    SCOPED_TRACE(sslmode);
    auto db = mssqldb::odbc::NewDB({.attributes = attributes(password, sslmode)});
    ASSERT_TRUE(db);
    auto conn = (*db)->Connect(rt::Context::Background());
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().Message().find("could not connect:"), std::string::npos) << conn.error().Message();
    EXPECT_EQ(conn.error().Message().find(password), std::string::npos) << conn.error().Message();
  }
}

TEST(ODBC, AnEndedContextCancelsTheQuery) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto rows = conn->Query(ctx, "SELECT 1 FROM pg_sleep(60)", {});
  const bool fetched = rows && (*rows)->Next();
  EXPECT_FALSE(fetched);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(!rows || (*rows)->Err());
}

}  // namespace
}  // namespace pivra::databases::testing
