// The ODBC layer (connection, binding, fetching, errors, cancelling) against
// a real PostgreSQL 15 through its ODBC driver, over TLS with the server's
// certificate verified.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "scenarios.h"
#include "sources/databases/mssqldb/odbc.h"

namespace pivra::databases::testing {
namespace {

using mssqldb::odbc::Attribute;

// Runs the ODBC layer against a PostgreSQL server held by a global test environment, which
// GoogleTest owns once it is registered here and sets up before the first test. attributes()
// describes that server to the driver, connect() turns the description into an open connection,
// and the tests send statements through Query and read them with Next, Value and Err. Since
// attributes() asks the running server for its port, it can be called only from within a test. The
// last test puts the polling source on top of the same layer and changes the table behind its back
// through the server's own Exec.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ServerEnvironment(StartPostgres));

// The defaults give a log-in that works; the test of failed log-ins replaces one of the two
// arguments at a time. verify-full also checks the host name, so SERVERNAME has to match the
// server's certificate, and pqopt hands the CA file on to libpq.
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

// The default options are evaluated at each call, so the port is read while the test runs. ASSERT
// macros cannot be used in a function that returns a value, so a failure is recorded and nullptr
// returned; callers must check for it before using the connection.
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
  // The first value does not fit 32 bits, so a narrowed binding would show. Added to g = 1, 2, 3
  // it gives -8999999999 to -8999999997, and the second value, 3, ends the result there although
  // the series has 10 rows.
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
    // The two-byte character after 10000 others shows both that the end of a long value is not cut
    // off and that the text arrives as UTF-8.
    EXPECT_EQ((*rows)->Value(1), std::string(10000, 'x') + "é");
    EXPECT_EQ((*rows)->Value(2), std::nullopt);
  }
  // Next returns false at the end of the rows and on an error alike; Err tells the two apart.
  EXPECT_FALSE((*rows)->Err());
  EXPECT_EQ(ids, (std::vector<std::string>{"-8999999999", "-8999999998", "-8999999997"}));
}

// What a key column may be: integers, or exact numbers with no fractional
// digits, by the type the driver describes, rows or none.
TEST(ODBC, IntegerColumnsAreToldByTheirType) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  auto rows = conn->Query(rt::Context::Background(),
                          "SELECT 1::smallint AS s, 1::int AS i, 1::bigint AS b, 1::numeric(12,0) AS n0, "
                          "1::numeric(12,2) AS n2, '1'::text AS t, 1::float8 AS f WHERE false",
                          {});
  ASSERT_TRUE(rows) << rows.error().Message();
  std::map<std::string, bool> integer;
  // The statement returns no rows, so the answers can rest only on the described types. The float8
  // column is refused although its value, 1, is whole.
  for (size_t i = 0; i < (*rows)->Columns().size(); i++) integer[(*rows)->Columns()[i]] = (*rows)->IntegerColumn(i);
  EXPECT_EQ(integer, (std::map<std::string, bool>{
                         {"s", true}, {"i", true}, {"b", true}, {"n0", true}, {"n2", false}, {"t", false}, {"f", false}}));
}

TEST(ODBC, TheStatementFunctionRewritesWhatRuns) {
  // The function receives the text and the arguments and returns what runs instead: "SELECT
  // ?::bigint + ?" with 20 bound twice. The result is 40, where the unchanged statement would give
  // 20.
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
  // The first pair has a wrong password, the second the right one over a connection without TLS,
  // which the server turns away. So the real password is searched for in an error text too.
  for (const auto& [password, sslmode] : {std::pair<std::string, std::string>{"wrong-secret-pw", "verify-full"},
                                          {kAgentPassword, "disable"}}) {
    SCOPED_TRACE(sslmode);
    auto db = mssqldb::odbc::NewDB({.attributes = attributes(password, sslmode)});
    // Building the handle does not connect, so it succeeds even with settings that cannot log in.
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
  // The thread refers to cancel, which is declared before it: at the end of the test the jthread
  // is destroyed, and so joined, first.
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto rows = conn->Query(ctx, "SELECT 1 FROM pg_sleep(60)", {});
  // The cancellation may surface in Query or in the first Next, depending on the driver, so both
  // count as "nothing fetched".
  const bool fetched = rows && (*rows)->Next();
  EXPECT_FALSE(fetched);
  // Half of the 60 seconds the statement sleeps, so passing means that it was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // A result that merely ended with no rows would look like an empty table; the cancellation has
  // to appear as an error.
  EXPECT_TRUE(!rows || (*rows)->Err());
}

// The source reads a key's rows from one result through this layer too:
// kept open from batch to batch while other clients delete and update rows
// it handed on, and given up when the source stops in the middle of a key.
TEST(ODBC, TheSourceReadsAKeyFromOneResultAndGivesItUpAtTheEnd) {
  auto& server = *ServerEnvironment::Server();
  ASSERT_FALSE(server.Exec("CREATE TABLE odbc_key (id BIGINT, msg TEXT)"));
  // Writes 20 rows with one key in a single statement, each with a text of its own, such as "five
  // 01", so that rows can be told apart. Like Exec, it returns an error that is false on success.
  auto insert = [&](int key, const std::string& prefix) {
    std::string sql = "INSERT INTO odbc_key VALUES ";
    for (int i = 1; i <= 20; i++) sql += fmt::format("{}({}, '{} {:02d}')", i > 1 ? ", " : "", key, prefix, i);
    return server.Exec(sql);
  };
  ASSERT_FALSE(insert(5, "five"));
  ASSERT_FALSE(server.Exec("INSERT INTO odbc_key VALUES (7, 'seven')"));
  // PostgreSQL's quoting and limit clause, but with question marks, the markers ODBC binds.
  const Dialect dialect{.openQuote = '"',
                        .closeQuote = '"',
                        .limitClause = " LIMIT {{LIMIT}}",
                        .placeholders = [](int64_t, int64_t) { return QuestionMarkPlaceholders(); }};
  const config::DatabaseQuery query = config::DatabaseQueryBuilder{
      .common = {}, .table = "odbc_key", .keyColumn = "id", .messageColumn = "msg", .additionalColumns = {}};
  // Shared by both sources, so the second starts from the position the first one left.
  auto checkpoints = std::make_shared<MemoryCheckpointer>();
  // The limit of 4 is far below the 20 rows that share a key. Polls by "id greater than the
  // position" could not page through them, so the key's rows have to come from a result of their
  // own.
  auto source = [&] {
    auto db = mssqldb::odbc::NewDB({.attributes = attributes()});
    EXPECT_TRUE(db);
    return New(SourceSettings{.limits = {.MaxBatchSize = 1 << 20, .MaxEventSize = 0},
                              .adapter = NewAdapter(dialect, query),
                              .db = db ? *db : nullptr,
                              .checkpointer = checkpoints,
                              .keyType = "mssql",
                              .sourceName = "odbc",
                              .common = {.startFrom = {}, .limit = 4, .query = query}});
  };
  // Reads until `rows` different rows arrived, or `pulls` requests were
  // answered.
  auto read = [](Running& run, size_t rows, int pulls, std::map<std::string, int>& seen,
                 const std::function<void(const Submission&)>& afterFirst = nullptr) {
    for (int i = 0; i < pulls && seen.size() < rows; i++) {
      auto s = run.Pull(200);  // about three rows
      ASSERT_TRUE(s);
      ASSERT_FALSE(s->events.empty()) << seen.size() << " rows so far";
      // Counts each text instead of just noting it, so that a row delivered twice is found as well
      // as one that is missing.
      for (const auto& e : s->events) seen[e.line]++;
      s->ack();
      // Runs after the first batch is acknowledged and before the next is asked for, so the table
      // changes in the middle of the key.
      if (i == 0 && afterFirst) afterFirst(*s);
    }
  };
  {
    Running run(source());
    std::map<std::string, int> seen;
    // 21 rows are the 20 of key 5 and the single one of key 7. In PostgreSQL an UPDATE writes a
    // new version of the row even when no value changes, so a query run again could return it in
    // another place; reading on from the open result neither repeats nor skips a row.
    read(run, 21, 20, seen, [&](const Submission& s) {
      ASSERT_FALSE(server.Exec("DELETE FROM odbc_key WHERE msg = '" + s.events[0].line + "'"));
      ASSERT_FALSE(server.Exec("UPDATE odbc_key SET msg = msg WHERE msg = '" + s.events[1].line + "'"));
    });
    EXPECT_EQ(seen.size(), 21u);
    EXPECT_TRUE(seen.contains("seven"));
    for (const auto& [line, n] : seen) EXPECT_EQ(n, 1) << line;

    ASSERT_FALSE(insert(8, "eight"));
    std::map<std::string, int> part;
    // Two requests of about three rows give 6 of the 20, which leaves the source in the middle of
    // key 8 when it is stopped.
    read(run, 20, 2, part);
    EXPECT_EQ(part.size(), 6u);
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_FALSE(run.Stop()) << "the key's open result is given up without an error";
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
    // The six rows were acknowledged, yet the position remains 7: at 8, the next run would ask for
    // greater keys and lose the other 14 rows.
    EXPECT_EQ(checkpoints->Get({"mssql", "odbc", ""}).Offset, 7) << "the position stays before the key";
  }
  // The next run reads that key again, from its first row.
  Running next(source());
  std::map<std::string, int> again;
  // All 20 rows come, the six delivered before the stop among them: a key cut short is repeated,
  // not lost.
  read(next, 20, 20, again);
  EXPECT_EQ(again.size(), 20u);
  for (const auto& [line, n] : again) EXPECT_EQ(n, 1) << line;
  auto none = next.Pull(200);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->events.empty());
  // The position moves to 8 now that every row of the key was handed on and acknowledged.
  EXPECT_EQ(checkpoints->Get({"mssql", "odbc", ""}).Offset, 8);
}

}  // namespace
}  // namespace pivra::databases::testing
