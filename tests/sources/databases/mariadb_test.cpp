// The MySQL dialect against a real MariaDB (require_secure_transport,
// password log-in), started once for this binary.
#include <map>
#include <thread>

#include "scenarios.h"
#include "sources/databases/mysqldb/mysql.h"

namespace pivra::databases::testing {
namespace {

// Runs the shared SQL scenarios against one MariaDB server, passing in only what differs for it:
// column types, account statements and process list queries. The server environment is registered
// while globals are initialised, so GoogleTest has it before running the tests and owns the
// object. Since the tests share the server, those that change an account or a global setting also
// supply the statement that undoes it. The last two tests drive a source themselves, pulling
// events and checking their texts.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ServerEnvironment(StartMariaDB));
const Scenarios<config::SourceMySQL> kMariaDB(mysqldb::New);

TEST(MariaDB, TableGrowsAndARestartResumesAfterTheAcknowledgedKey) {
  kMariaDB.TableGrowsAndARestartResumesAfterTheAcknowledgedKey();
}

TEST(MariaDB, RowsSharingAKeyAreNeverSkipped) { kMariaDB.RowsSharingAKeyAreNeverSkipped("mysql"); }

TEST(MariaDB, TheRowsOfAKeyComeOnceWhileOthersChangeThem) { kMariaDB.TheRowsOfAKeyComeOnceWhileOthersChangeThem(); }

TEST(MariaDB, AServerRestartEndsTheSourceAndTheNextOneResumes) {
  kMariaDB.AServerRestartEndsTheSourceAndTheNextOneResumes();
}

TEST(MariaDB, AnUntrustedCertificateIsRefused) { kMariaDB.AnUntrustedCertificateIsRefused("certificate"); }

TEST(MariaDB, AHostileTableNameIsQuotedNotExecuted) { kMariaDB.AHostileTableNameIsQuotedNotExecuted(); }

TEST(MariaDB, AnEndedContextCancelsTheQuery) {
  // The counting statement contains SLEEP(60) in its own text, so it would find itself in the
  // process list; the CONNECTION_ID() condition leaves it out.
  kMariaDB.AnEndedContextCancelsTheQuery(
      "SELECT 1 AS id, 'x' AS msg FROM (SELECT SLEEP(60) AS z) AS s WHERE 1 > {{CHECKPOINT}}",
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%SLEEP(60)%' AND ID <> CONNECTION_ID()");
}

TEST(MariaDB, AStopWithAKeyOpenEndsItsQueryOnTheServer) {
  kMariaDB.AStopWithAKeyOpenEndsItsQueryOnTheServer(
      "LONGTEXT",
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%FROM `abandoned`%' AND "
      "ID <> CONNECTION_ID()");
}

TEST(MariaDB, AKeyOutlastsItsUsersStatementTimeLimit) {
  // MariaDB counts MAX_STATEMENT_TIME in seconds and takes 0 as no limit, so the second statement
  // lifts what the first imposed on the account.
  kMariaDB.AKeyOutlastsItsUsersStatementTimeLimit("LONGTEXT", "ALTER USER 'agent'@'%' WITH MAX_STATEMENT_TIME 1",
                                                  "ALTER USER 'agent'@'%' WITH MAX_STATEMENT_TIME 0");
}

// The driver's error comes with its number and SQL state.
TEST(MariaDB, AFailureInAKeyIsLoggedAndWhatItSendsAgainCounted) {
  Error err = kMariaDB.AFailureInAKeyIsLoggedAndWhatItSendsAgainCounted("LONGTEXT", [] {
    // The source's session is found by its log-in name and killed from the harness's own
    // connection.
    auto id = kMariaDB.server().QueryValue("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'agent'");
    ASSERT_TRUE(id) << id.error().Message();
    ASSERT_FALSE(kMariaDB.server().Exec("KILL " + *id));
  });
  // Which error appears depends on how the client learns of the kill: a lost connection (2013), a
  // TLS failure (2026) or the server's own notice that the connection was killed (1927).
  EXPECT_TRUE(err.Message().starts_with("Error 2013 (HY000): ") || err.Message().starts_with("Error 2026 (HY000): ") ||
              err.Message().starts_with("Error 1927 (70100): "))
      << err.Message();
}

TEST(MariaDB, AKeyColumnNotOfAnIntegerTypeIsRefused) {
  // The cast makes the comparison numeric, but the selected id is still a VARCHAR, so the column's
  // type is what gets refused.
  kMariaDB.AKeyColumnNotOfAnIntegerTypeIsRefused(
      "VARCHAR(10)", "SELECT id, msg FROM textkey WHERE CAST(id AS SIGNED) > {{CHECKPOINT}} ORDER BY id");
}

TEST(MariaDB, AClientCertificateLogsIn) {
  // CURRENT_USER() gives the account the server matched, so the message itself shows which user
  // the certificate logged in.
  kMariaDB.AClientCertificateLogsIn("SELECT 1 AS id, CURRENT_USER() AS msg FROM DUAL WHERE 1 > {{CHECKPOINT}}",
                                    std::string(kCertUser) + "@%");
}

// The rows of a key are read from one result that stays open while the
// pipeline takes nothing; a server that breaks off a result it cannot write
// on within net_write_timeout (here 1 s for new sessions) does not do so to
// the source's session, and every row comes once after a pause of 3 s.
TEST(MariaDB, AKeysResultOutlastsAPauseLongerThanTheServersWriteTimeout) {
  auto& server = kMariaDB.server();
  const SourceOptions o{.name = "paused", .limit = 2};
  ASSERT_FALSE(server.Exec("CREATE TABLE paused (id BIGINT, msg LONGTEXT, host TEXT)"));
  // 30 MB: more than the sockets between the server and the source hold.
  for (int i = 1; i <= 60; i++) {
    ASSERT_FALSE(server.Exec(
        fmt::format("INSERT INTO paused (id, msg, host) VALUES (1, CONCAT('row {:02d} ', REPEAT('x', 524288)), 'h')", i)));
  }
  ASSERT_FALSE(server.Exec("INSERT INTO paused (id, msg, host) VALUES (2, 'after', 'h')"));
  ASSERT_FALSE(server.Exec("SET GLOBAL net_write_timeout = 1"));
  // Restores the timeout even when an ASSERT returns early. Being declared before the source's
  // runner, it is destroyed after it, once Run has ended.
  struct restore {
    SQLServer& s;
    ~restore() { (void)s.Exec("SET GLOBAL net_write_timeout = 60"); }
  } restoreTimeout{server};
  Running run(kMariaDB.Source(o));
  std::map<std::string, int> seen;
  bool paused = false, after = false;
  // One row per pull needs 61 pulls, 60 for key 1 and one for the closing row; 80 leaves slack yet
  // ends the loop if that row never comes.
  for (int pulls = 0; pulls < 80 && !after; pulls++) {
    // 600 << 10 is 614400 bytes: a message of 524295 fits, two do not.
    auto s = run.Pull(600 << 10);  // one row
    ASSERT_TRUE(s) << "no answer after " << seen.size() << " rows";
    ASSERT_FALSE(s->events.empty());
    for (const auto& e : s->events) {
      if (e.line == "after") {
        after = true;
      } else {
        // The first six characters, such as "row 07", identify the row.
        seen[e.line.substr(0, 6)]++;
      }
    }
    // Pauses once, after the first answer, while most of the key's rows are still unread.
    if (!paused) {
      paused = true;
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
  }
  EXPECT_TRUE(after);
  // The size reveals a skipped row, the counts below a repeated one.
  EXPECT_EQ(seen.size(), 60u);
  for (const auto& [row, n] : seen) EXPECT_EQ(n, 1) << row;
}

TEST(MariaDB, ColumnTextsAndLongValues) {
  auto& server = kMariaDB.server();
  ASSERT_FALSE(server.Exec("CREATE TABLE typed (id INT, msg LONGTEXT, at DATETIME, n DECIMAL(5,2), b BLOB)"));
  ASSERT_FALSE(server.Exec("INSERT INTO typed VALUES (1, REPEAT('x', 100000), '2024-02-03 04:05:06', 1.50, NULL), "
                           "(2, 'caf\u00e9', NULL, NULL, 'raw')"));
  SourceOptions o{.name = "typed"};
  o.query = config::DatabaseQueryCustom{.common = {},
                                        .selectQuery = "SELECT * FROM typed WHERE id > {{CHECKPOINT}} ORDER BY id",
                                        .keyColumn = "id",
                                        .messageColumn = "msg",
                                        .additionalColumns = {{"at", "at"}, {"n", "n"}, {"b", "b"}}};
  Running run(kMariaDB.Source(o));
  auto s = run.Pull(1 << 20);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->events.size(), 2u);
  EXPECT_EQ(s->events[0].line, std::string(100000, 'x'));
  EXPECT_EQ(s->events[0].fields.at("at"), "2024-02-03 04:05:06");
  EXPECT_EQ(s->events[0].fields.at("n"), "1.50");
  // A NULL column still yields a field, with empty text; at() would throw if it were absent.
  EXPECT_EQ(s->events[0].fields.at("b"), "");
  EXPECT_EQ(s->events[1].line, "caf\u00e9");
  EXPECT_EQ(s->events[1].fields.at("b"), "raw");
}

}  // namespace
}  // namespace pivra::databases::testing
