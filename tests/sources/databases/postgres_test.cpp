// The PostgreSQL dialect against a real PostgreSQL 15 (TLS only, password
// log-in), started once for this binary.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "scenarios.h"
#include "sources/databases/postgresdb/postgres.h"

namespace pivra::databases::testing {
namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ServerEnvironment(StartPostgres));
const Scenarios<config::SourcePostgres> kPostgres(postgresdb::New);

TEST(Postgres, TableGrowsAndARestartResumesAfterTheAcknowledgedKey) {
  kPostgres.TableGrowsAndARestartResumesAfterTheAcknowledgedKey();
}

TEST(Postgres, RowsSharingAKeyAreNeverSkipped) { kPostgres.RowsSharingAKeyAreNeverSkipped("postgres"); }

TEST(Postgres, TheRowsOfAKeyComeOnceWhileOthersChangeThem) { kPostgres.TheRowsOfAKeyComeOnceWhileOthersChangeThem(); }

TEST(Postgres, AServerRestartEndsTheSourceAndTheNextOneResumes) {
  kPostgres.AServerRestartEndsTheSourceAndTheNextOneResumes();
}

TEST(Postgres, AnUntrustedCertificateIsRefused) { kPostgres.AnUntrustedCertificateIsRefused("certificate verify failed"); }

TEST(Postgres, AHostileTableNameIsQuotedNotExecuted) { kPostgres.AHostileTableNameIsQuotedNotExecuted(); }

TEST(Postgres, AnEndedContextCancelsTheQuery) {
  kPostgres.AnEndedContextCancelsTheQuery(
      "SELECT 1::bigint AS id, 'x'::text AS msg FROM pg_sleep(60) WHERE 1 > {{CHECKPOINT}}",
      "SELECT COUNT(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(60)%' AND pid <> pg_backend_pid()");
}

TEST(Postgres, AStopWithAKeyOpenEndsItsQueryOnTheServer) {
  kPostgres.AStopWithAKeyOpenEndsItsQueryOnTheServer(
      "TEXT",
      "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%FROM \"abandoned\"%' AND pid <> pg_backend_pid()");
}

TEST(Postgres, AKeyOutlastsItsRolesStatementTimeout) {
  kPostgres.AKeyOutlastsItsUsersStatementTimeLimit("TEXT", "ALTER ROLE agent SET statement_timeout = '1s'",
                                                   "ALTER ROLE agent RESET statement_timeout");
}

TEST(Postgres, AFailureInAKeyIsLoggedAndWhatItSendsAgainCounted) {
  Error err = kPostgres.AFailureInAKeyIsLoggedAndWhatItSendsAgainCounted("TEXT", [] {
    auto n = kPostgres.server().QueryValue(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = 'agent' AND "
        "pid <> pg_backend_pid()");
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, "1");
  });
  EXPECT_NE(err.Message(), "");
}

TEST(Postgres, AKeyColumnNotOfAnIntegerTypeIsRefused) {
  kPostgres.AKeyColumnNotOfAnIntegerTypeIsRefused(
      "TEXT", "SELECT id, msg FROM textkey WHERE id::bigint > {{CHECKPOINT}} ORDER BY id");
}

TEST(Postgres, AClientCertificateLogsIn) {
  kPostgres.AClientCertificateLogsIn("SELECT 1::bigint AS id, current_user::text AS msg WHERE 1 > {{CHECKPOINT}}",
                                     kCertUser);
}

TEST(Postgres, SessionSettingsAndColumnTexts) {
  auto& server = kPostgres.server();
  ASSERT_FALSE(server.Exec("CREATE TABLE typed (id INT, msg TEXT, at TIMESTAMP, d DATE, n NUMERIC(5,2), u TEXT)"));
  ASSERT_FALSE(server.Exec(
      "INSERT INTO typed VALUES (1, 'caf\u00e9', '2024-02-03 04:05:06', '2024-02-03', 1.50, "
      "current_setting('DateStyle') || '/' || current_setting('client_encoding'))"));
  SourceOptions o{.name = "typed"};
  o.query = config::DatabaseQueryCustom{.common = {},
                                        .selectQuery = "SELECT id, msg, at, d, n, current_setting('DateStyle') || '/' || "
                                                       "current_setting('client_encoding') AS s FROM typed WHERE id > "
                                                       "{{CHECKPOINT}}",
                                        .keyColumn = "id",
                                        .messageColumn = "msg",
                                        .additionalColumns = {{"at", "at"}, {"d", "d"}, {"n", "n"}, {"s", "session"}}};
  Running run(kPostgres.Source(o));
  auto s = run.Pull(1 << 20);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->events.size(), 1u);
  const auto& e = s->events[0];
  EXPECT_EQ(e.line, "caf\u00e9");
  EXPECT_EQ(e.fields.at("at"), "2024-02-03 04:05:06");
  EXPECT_EQ(e.fields.at("d"), "2024-02-03");
  EXPECT_EQ(e.fields.at("n"), "1.50");
  EXPECT_EQ(e.fields.at("session"), "ISO, MDY/UTF8");
}

// A server that answers the request for TLS with "N": the source gives up
// and never sends its start-up message (user, database) in plain text.
TEST(Postgres, AServerWithoutTLSIsRefused) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string received;
  std::thread peer([&] {
    const int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    char buf[512];
    ssize_t n = ::read(fd, buf, 8);
    if (n > 0) received.assign(buf, static_cast<size_t>(n));
    [[maybe_unused]] ssize_t w = ::write(fd, "N", 1);
    while ((n = ::read(fd, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
    ::close(fd);
  });

  config::SourcePostgres record;
  record.hostname = "127.0.0.1";
  record.port = ntohs(a.sin_port);
  record.database = "secretdb";
  record.sourceDatabaseAuthentication.username = "secretuser";
  record.sourceDatabaseAuthentication.password = "secretpw";
  record.sourceDatabaseAuthentication.caCert = {ServerEnvironment::CA()->CACertPEM()};
  record.sourceDatabaseCommon.query = config::DatabaseQueryBuilder{
      .common = {}, .table = "t", .keyColumn = "id", .messageColumn = "msg", .additionalColumns = {}};
  auto source = postgresdb::New("plain", 1 << 20, 0, std::make_shared<MemoryCheckpointer>(), nullptr, record, {},
                                nullptr);
  ASSERT_TRUE(source);
  Running run(*source);
  auto err = run.WaitEnd();
  ASSERT_TRUE(err);
  EXPECT_TRUE(*err);
  ::shutdown(lfd, SHUT_RDWR);
  peer.join();
  ::close(lfd);
  EXPECT_EQ(received, std::string("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8)) << "only the TLS request was sent";
}

}  // namespace
}  // namespace pivra::databases::testing
