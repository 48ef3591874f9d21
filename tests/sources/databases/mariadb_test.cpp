// The MySQL dialect against a real MariaDB (require_secure_transport,
// password log-in), started once for this binary.
#include "scenarios.h"
#include "sources/databases/mysqldb/mysql.h"

namespace pivra::databases::testing {
namespace {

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
  kMariaDB.AnEndedContextCancelsTheQuery(
      "SELECT 1 AS id, 'x' AS msg FROM (SELECT SLEEP(60) AS z) AS s WHERE 1 > {{CHECKPOINT}}",
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%SLEEP(60)%' AND ID <> CONNECTION_ID()");
}

TEST(MariaDB, AClientCertificateLogsIn) {
  kMariaDB.AClientCertificateLogsIn("SELECT 1 AS id, CURRENT_USER() AS msg FROM DUAL WHERE 1 > {{CHECKPOINT}}",
                                    std::string(kCertUser) + "@%");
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
  EXPECT_EQ(s->events[0].fields.at("b"), "");
  EXPECT_EQ(s->events[1].line, "caf\u00e9");
  EXPECT_EQ(s->events[1].fields.at("b"), "raw");
}

}  // namespace
}  // namespace pivra::databases::testing
