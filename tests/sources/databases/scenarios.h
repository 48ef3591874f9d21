// The scenarios every dialect passes against its real server: a table that
// grows while the source polls, a restart of the source and of the server,
// a certificate the source does not trust, a hostile table name and a
// cancelled query. One server per test binary (ServerEnvironment).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <map>
#include <memory>
#include <string>

#include "domain/undelivered.h"
#include "harness.h"
#include "servers.h"
#include "sources/databases/source.h"
#include "support/json_log.h"
#include "support/test_ca.h"

namespace pivra::databases::testing {

// Starts the binary's one server before its first test; a server that
// cannot start fails every test with the reason.
class ServerEnvironment : public ::testing::Environment {
 public:
  using StartFunc = std::function<std::expected<std::unique_ptr<SQLServer>, Error>(const pivra::testing::TestCA&)>;
  explicit ServerEnvironment(StartFunc start) : start_(std::move(start)) {}

  void SetUp() override {
    auto ca = pivra::testing::TestCA::Create();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::move(*ca);
    auto server = start_(*ca_);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }
  void TearDown() override {
    server_.reset();
    ca_.reset();
  }

  static SQLServer* Server() { return server_.get(); }
  static const pivra::testing::TestCA* CA() { return ca_.get(); }

 private:
  StartFunc start_;
  static inline std::unique_ptr<pivra::testing::TestCA> ca_;
  static inline std::unique_ptr<SQLServer> server_;
};

struct SourceOptions {
  std::string name;  // source name and table name
  std::optional<config::DatabaseQuery> query;  // default: a builder on the table
  int64_t limit = 0;
  std::vector<std::string> caCert;  // default: the test CA
  bool systemRoots = false;
  std::string user = kAgentUser;
  std::string password = kAgentPassword;
  std::optional<std::string> clientCertFile, clientKeyFile;
  std::shared_ptr<MemoryCheckpointer> checkpoints = std::make_shared<MemoryCheckpointer>();
  std::shared_ptr<pivra::testing::JSONLogCapture> logs;  // default: nothing logged
  std::shared_ptr<KeyRunAccount> keyRuns;
};

// R is the dialect's record; newSource its New.
template <class R>
class Scenarios {
 public:
  using NewFunc = std::expected<std::shared_ptr<interfaces::LogSource>, Error> (*)(
      const std::string&, int64_t, int64_t, std::shared_ptr<interfaces::Checkpointer>, domain::FieldsPtr, R,
      pivralog::Logger, std::shared_ptr<const rt::JudgedFiles>, std::shared_ptr<KeyRunAccount>);
  explicit Scenarios(NewFunc newSource) : new_(newSource) {}

  std::shared_ptr<interfaces::LogSource> Source(const SourceOptions& o) const {
    R record;
    record.hostname = "127.0.0.1";
    record.port = server().Port();
    record.database = kDatabase;
    auto& auth = record.sourceDatabaseAuthentication;
    auth.username = o.user;
    auth.password = o.password;
    if (o.clientCertFile) auth.clientCertFile = optional::Some(*o.clientCertFile);
    if (o.clientKeyFile) auth.clientKeyFile = optional::Some(*o.clientKeyFile);
    auth.caCert = o.caCert;
    if (auth.caCert.empty() && !o.systemRoots) auth.caCert = {ServerEnvironment::CA()->CACertPEM()};
    record.sourceDatabaseCommon.limit = o.limit;
    record.sourceDatabaseCommon.query =
        o.query ? *o.query
                : config::DatabaseQuery(config::DatabaseQueryBuilder{.common = {},
                                                                     .table = o.name,
                                                                     .keyColumn = "id",
                                                                     .messageColumn = "msg",
                                                                     .additionalColumns = {{"host", "hostname"}}});
    pivralog::Logger logger;
    if (o.logs) logger = pivralog::Logger(o.logs, pivralog::Level::Debug);
    auto source = new_(o.name, 1 << 20, 0, o.checkpoints, nullptr, record, logger, nullptr, o.keyRuns);
    EXPECT_TRUE(source) << source.error().Message();
    return source ? *source : nullptr;
  }

  static SQLServer& server() { return *ServerEnvironment::Server(); }

  static void CreateTable(const std::string& name) {
    ASSERT_FALSE(server().Exec("CREATE TABLE " + server().QuoteName(name) + " (id BIGINT, msg TEXT, host TEXT)"));
  }
  static void Insert(const std::string& table, int from, int to) {
    std::string sql = "INSERT INTO " + server().QuoteName(table) + " (id, msg, host) VALUES ";
    for (int i = from; i <= to; i++) {
      if (i > from) sql += ", ";
      sql += fmt::format("({}, 'message {}', 'host{}')", i, i, i % 3);
    }
    ASSERT_FALSE(server().Exec(sql));
  }

  static std::vector<int> Keys(const Submission& s) {
    std::vector<int> out;
    for (const auto& e : s.events) out.push_back(std::stoi(e.fields.at("@collect.key")));
    return out;
  }

  void TableGrowsAndARestartResumesAfterTheAcknowledgedKey() const {
    // A result cut by the limit ends before the rows sharing its last key.
    const SourceOptions o{.name = "grows", .limit = 3};
    CreateTable(o.name);
    Insert(o.name, 1, 3);
    {
      Running run(Source(o));
      auto first = run.Pull(1 << 20);
      ASSERT_TRUE(first);
      EXPECT_EQ(Keys(*first), (std::vector<int>{1, 2}));  // 3 waits
      EXPECT_EQ(first->events[0].line, "message 1");
      EXPECT_EQ(first->events[0].fields.at("hostname"), "host1");
      first->ack();
      auto second = run.Pull(1 << 20);
      ASSERT_TRUE(second);
      EXPECT_EQ(Keys(*second), (std::vector<int>{3}));
      auto none = run.Pull(1 << 20);
      ASSERT_TRUE(none);
      EXPECT_TRUE(none->events.empty());
      Insert(o.name, 4, 4);
      auto grown = run.Pull(1 << 20);
      ASSERT_TRUE(grown);
      EXPECT_EQ(Keys(*grown), (std::vector<int>{4}));
      EXPECT_FALSE(run.Stop());
    }
    EXPECT_EQ(o.checkpoints->Get({"", o.name, ""}).Offset, 0) << "the key type is the dialect's";
    Running again(Source(o));
    auto resumed = again.Pull(1 << 20);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(Keys(*resumed), (std::vector<int>{3, 4})) << "rows after the last acknowledged key come again";
  }

  // 25 rows share key 100, more than the limit of a poll and, pulled in
  // small requests, than a batch: every one of them comes, once, before the
  // row with key 101, and the checkpoint passes 100 only with the last.
  void RowsSharingAKeyAreNeverSkipped(const std::string& keyType) const {
    const SourceOptions o{.name = "shared", .limit = 10};
    CreateTable(o.name);
    std::string sql = "INSERT INTO " + server().QuoteName(o.name) + " (id, msg, host) VALUES (101, 'after', 'h')";
    for (int i = 1; i <= 25; i++) sql += fmt::format(", (100, 'message {:02d}', 'h')", i);
    ASSERT_FALSE(server().Exec(sql));
    Running run(Source(o));
    std::vector<std::string> shared;
    for (int pulls = 0; pulls < 20 && shared.size() < 25; pulls++) {
      auto s = run.Pull(600);  // about 8 events
      ASSERT_TRUE(s);
      for (const auto& e : s->events) {
        ASSERT_EQ(e.fields.at("@collect.key"), "100") << e.line;
        shared.push_back(e.line);
      }
      if (s->ack) s->ack();
      const int64_t stored = o.checkpoints->Get({keyType, o.name, ""}).Offset;
      EXPECT_EQ(stored, shared.size() == 25 ? 100 : 0) << shared.size() << " rows so far";
    }
    std::sort(shared.begin(), shared.end());
    std::vector<std::string> want;
    for (int i = 1; i <= 25; i++) want.push_back(fmt::format("message {:02d}", i));
    EXPECT_EQ(shared, want);
    auto after = run.Pull(1 << 20);
    ASSERT_TRUE(after);
    EXPECT_EQ(Keys(*after), (std::vector<int>{101}));
  }

  // 30 rows share key 5, read a few at a time. Once the first batch is
  // taken, other clients update one of its rows (PostgreSQL then returns
  // that row last), delete another, and insert a row with key 5: every row
  // there at the start comes exactly once, the inserted one at most once,
  // and the row with key 7 after them.
  void TheRowsOfAKeyComeOnceWhileOthersChangeThem() const {
    const SourceOptions o{.name = "reordered", .limit = 5};
    CreateTable(o.name);
    // Rows of about 1 KB, stored uncompressed: a page has no room for an
    // updated row beside its old version.
    std::string sql = "INSERT INTO " + server().QuoteName(o.name) + " (id, msg, host) VALUES (7, 'after', 'h')";
    for (int i = 1; i <= 30; i++) {
      sql += fmt::format(", (5, 'message {:02d} {}', 'h')", i, std::string(1000, 'x'));
    }
    ASSERT_FALSE(server().Exec(sql));
    Running run(Source(o));
    std::map<std::string, int> seen;
    bool changed = false, after = false;
    for (int pulls = 0; pulls < 40 && !after; pulls++) {
      auto s = run.Pull(3500);  // three rows
      ASSERT_TRUE(s);
      ASSERT_FALSE(s->events.empty());
      for (const auto& e : s->events) {
        if (e.line == "after") {
          after = true;
          continue;
        }
        EXPECT_EQ(e.fields.at("@collect.key"), "5");
        seen[e.line.substr(0, 10)]++;
      }
      s->ack();
      if (!changed) {
        changed = true;
        ASSERT_GE(s->events.size(), 2u);
        const std::string table = server().QuoteName(o.name);
        const std::string first = s->events[0].line.substr(0, 10), second = s->events[1].line.substr(0, 10);
        ASSERT_FALSE(server().Exec("UPDATE " + table + " SET msg = msg WHERE msg LIKE '" + first + " %'"));
        ASSERT_FALSE(server().Exec("DELETE FROM " + table + " WHERE msg LIKE '" + second + " %'"));
        ASSERT_FALSE(server().Exec("INSERT INTO " + table + " (id, msg, host) VALUES (5, 'inserted', 'h')"));
      }
    }
    EXPECT_TRUE(after);
    EXPECT_LE(seen["inserted"], 1);
    seen.erase("inserted");
    std::map<std::string, int> want;
    for (int i = 1; i <= 30; i++) want[fmt::format("message {:02d}", i)] = 1;
    EXPECT_EQ(seen, want);
  }

  void AServerRestartEndsTheSourceAndTheNextOneResumes() const {
    const SourceOptions o{.name = "restarts"};
    CreateTable(o.name);
    Insert(o.name, 1, 2);
    Running run(Source(o));
    auto first = run.Pull(1 << 20);
    ASSERT_TRUE(first);
    first->ack();
    ASSERT_FALSE(server().Restart());
    Insert(o.name, 3, 3);
    EXPECT_FALSE(run.Pull(1 << 20, std::chrono::milliseconds(500)));
    auto err = run.WaitEnd();
    ASSERT_TRUE(err);
    EXPECT_TRUE(*err) << "the broken connection ends Run with an error";
    Running next(Source(o));
    auto resumed = next.Pull(1 << 20);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(Keys(*resumed), (std::vector<int>{3}));
  }

  void AnUntrustedCertificateIsRefused(std::string_view expectedText) const {
    auto other = pivra::testing::TestCA::Create();
    ASSERT_TRUE(other);
    for (const auto& o : {SourceOptions{.name = "untrusted", .caCert = {(*other)->CACertPEM()}},
                          SourceOptions{.name = "untrusted", .systemRoots = true}}) {
      Running run(Source(o));
      auto err = run.WaitEnd();
      ASSERT_TRUE(err);
      ASSERT_TRUE(*err);
      EXPECT_NE(err->Message().find(expectedText), std::string::npos) << err->Message();
      EXPECT_TRUE(run.notifier().Amounts().empty());
    }
  }

  void AHostileTableNameIsQuotedNotExecuted() const {
    const std::string victim = "victim";
    CreateTable(victim);
    for (const std::string& hostile :
         {std::string("x\"; DROP TABLE victim; --"), std::string("x`; DROP TABLE victim; --"),
          std::string("x'); DROP TABLE victim; --"), std::string("x\\\"; DROP TABLE victim; --")}) {
      SCOPED_TRACE(hostile);
      CreateTable(hostile);
      Insert(hostile, 1, 1);
      Running run(Source({.name = hostile}));
      auto s = run.Pull(1 << 20);
      ASSERT_TRUE(s);
      EXPECT_EQ(Keys(*s), (std::vector<int>{1}));
    }
    auto count = server().QueryValue("SELECT COUNT(*) FROM " + server().QuoteName(victim));
    EXPECT_TRUE(count) << "the victim table is still there";
  }

  // The key file is readable by everyone, as the source accepts it.
  void AClientCertificateLogsIn(const std::string& whoAmI, const std::string& expected) const {
    SourceOptions o{.name = "cert", .user = kCertUser, .password = ""};
    o.query = config::DatabaseQueryCustom{
        .common = {}, .selectQuery = whoAmI, .keyColumn = "id", .messageColumn = "msg", .additionalColumns = {}};
    {
      Running without(Source(o));
      auto err = without.WaitEnd();
      ASSERT_TRUE(err);
      EXPECT_TRUE(*err) << "no log-in without the certificate";
    }
    o.clientCertFile = server().ClientCertFile();
    o.clientKeyFile = server().ClientKeyFile();
    Running run(Source(o));
    auto s = run.Pull(1 << 20);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->events.size(), 1u);
    EXPECT_EQ(s->events[0].line, expected);
  }

  // `sleepQuery` runs for a minute unless cancelled.
  void AnEndedContextCancelsTheQuery(const std::string& sleepQuery, const std::string& runningQueries) const {
    SourceOptions o{.name = "cancel"};
    o.query = config::DatabaseQueryCustom{
        .common = {}, .selectQuery = sleepQuery, .keyColumn = "id", .messageColumn = "msg", .additionalColumns = {}};
    Running run(Source(o));
    ASSERT_TRUE(run.notifier().WaitFor(1));
    EXPECT_FALSE(run.Pull(1 << 20, std::chrono::milliseconds(300)));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run.Stop()) << "an ended context is no failure";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(CountsNoneWithin(runningQueries, std::chrono::seconds(5))) << "the query still runs on the server";
  }

  // Whether `count` (a query for a count) gives 0 within `limit`.
  static bool CountsNoneWithin(const std::string& count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto n = server().QueryValue(count);
      EXPECT_TRUE(n) << n.error().Message();
      if (!n || *n == "0") return n.has_value();
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // A key of 30 MB (60 rows of 512 KB, "row 01 xxx..."), more than the
  // sockets between the server and the source hold, and the row "after"
  // with the next key. `textType` holds 512 KB.
  static void CreateLargeKey(const std::string& name, const std::string& textType) {
    const std::string table = server().QuoteName(name);
    ASSERT_FALSE(server().Exec("CREATE TABLE " + table + " (id BIGINT, msg " + textType + ", host TEXT)"));
    for (int i = 1; i <= 60; i++) {
      ASSERT_FALSE(server().Exec(fmt::format(
          "INSERT INTO {} (id, msg, host) VALUES (1, CONCAT('row {:02d} ', REPEAT('x', 524288)), 'h')", table, i)));
    }
    ASSERT_FALSE(server().Exec("INSERT INTO " + table + " (id, msg, host) VALUES (2, 'after', 'h')"));
  }

  // Pulls one row at a time, each acknowledged, until "after" comes (true)
  // or a pull goes unanswered (false); counts the rows of the key in
  // `seen`. `afterFirst` runs once the first row is in.
  static bool ReadLargeKey(Running& run, std::map<std::string, int>& seen,
                           const std::function<void()>& afterFirst = {}) {
    for (int pulls = 0; pulls < 80; pulls++) {
      auto s = run.Pull(600 << 10);  // one row
      if (!s) return false;
      EXPECT_FALSE(s->events.empty());
      for (const auto& e : s->events) {
        if (e.line == "after") return true;
        seen[e.line.substr(0, 6)]++;
      }
      if (s->ack) s->ack();
      if (pulls == 0 && afterFirst) afterFirst();
    }
    return false;
  }

  static std::map<std::string, int> EveryRowOnce() {
    std::map<std::string, int> want;
    for (int i = 1; i <= 60; i++) want[fmt::format("row {:02d}", i)] = 1;
    return want;
  }

  // A stop while the source has a key's result open and the server is
  // blocked writing more of it: the session that ran the query is gone from
  // the server soon after (with it the lock on the table). `sessions`
  // counts the other sessions whose query names the table "abandoned".
  void AStopWithAKeyOpenEndsItsQueryOnTheServer(const std::string& textType, const std::string& sessions) const {
    const SourceOptions o{.name = "abandoned", .limit = 2};
    CreateLargeKey(o.name, textType);
    Running run(Source(o));
    auto s = run.Pull(600 << 10);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->events.size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server fills the sockets
    auto before = server().QueryValue(sessions);
    ASSERT_TRUE(before) << before.error().Message();
    ASSERT_EQ(*before, "1") << "the key's query runs";
    EXPECT_FALSE(run.Stop());
    EXPECT_TRUE(CountsNoneWithin(sessions, std::chrono::seconds(10)))
        << "the key's query still runs on the server 10 s after the stop";
  }

  // A statement time limit of 1 s on the source's user, and a pause of
  // 2.5 s in the middle of a key: every row of the key comes, once.
  void AKeyOutlastsItsUsersStatementTimeLimit(const std::string& textType, const std::string& setLimit,
                                              const std::string& liftLimit) const {
    const SourceOptions o{.name = "timelimit", .limit = 2};
    CreateLargeKey(o.name, textType);
    ASSERT_FALSE(server().Exec(setLimit));
    struct lift {
      const std::string& sql;
      ~lift() { (void)server().Exec(sql); }
    } lifted{liftLimit};
    Running run(Source(o));
    std::map<std::string, int> seen;
    EXPECT_TRUE(ReadLargeKey(run, seen, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); }))
        << "read " << seen.size() << " rows, then " << (run.WaitEnd(0ms) ? "failed" : "no answer");
    EXPECT_EQ(seen, EveryRowOnce());
  }

  // The server ends the source's session in the middle of a key (after
  // three rows were taken): the run fails with a line that says the key is
  // read again, and once the next run has read the key whole, the rows the
  // first one had handed on, sent again, are counted. The failure's error
  // is returned.
  Error AFailureInAKeyIsLoggedAndWhatItSendsAgainCounted(const std::string& textType,
                                                         const std::function<void()>& endSession) const {
    auto account = std::make_shared<domain::UndeliveredEvents>(true);
    SourceOptions o{.name = "failed", .limit = 2};
    o.logs = std::make_shared<pivra::testing::JSONLogCapture>();
    o.keyRuns = std::make_shared<KeyRunAccount>(account);
    CreateLargeKey(o.name, textType);
    std::map<std::string, int> first;
    Error failure;
    {
      Running run(Source(o));
      for (int i = 0; i < 3; i++) {
        auto s = run.Pull(600 << 10);
        EXPECT_TRUE(s);
        if (!s) return failure;
        for (const auto& e : s->events) first[e.line.substr(0, 6)]++;
        s->ack();
      }
      endSession();
      // What the client holds already may still come.
      std::map<std::string, int> rest;
      EXPECT_FALSE(ReadLargeKey(run, rest));
      for (const auto& [row, n] : rest) first[row] += n;
      auto err = run.WaitEnd();
      EXPECT_TRUE(err);
      if (!err) return failure;
      failure = *err;
      EXPECT_TRUE(failure) << "the end of the session is a failure";
    }
    int handedOn = 0;
    for (const auto& [row, n] : first) handedOn += n;
    const auto lines =
        o.logs->With("The query of a key ended before its last row: the key is read again from its first row.");
    EXPECT_EQ(lines.size(), 1u);
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].value("level", ""), "warn");
      EXPECT_EQ(lines[0].value("key", -1), 1);
      EXPECT_EQ(lines[0].value("handedOn", -1), handedOn);
      EXPECT_EQ(lines[0].value("error", ""), failure.Message());
    }
    EXPECT_EQ(account->Count(), handedOn) << "before the next run: behind the position";
    Running again(Source(o));
    std::map<std::string, int> second;
    EXPECT_TRUE(ReadLargeKey(again, second));
    EXPECT_EQ(second, EveryRowOnce());
    EXPECT_EQ(account->Count(), handedOn) << "the rows sent again";
    return failure;
  }

  // A key column of text, whose values a server may compare as numbers but
  // order as texts: refused at the start, before any row, the error naming
  // it, for the built query and for `castQuery`, a user's query on table
  // "textkey" that casts the key for its comparison.
  void AKeyColumnNotOfAnIntegerTypeIsRefused(const std::string& textKeyType, const std::string& castQuery) const {
    const std::string table = server().QuoteName("textkey");
    ASSERT_FALSE(server().Exec("CREATE TABLE " + table + " (id " + textKeyType + ", msg TEXT, host TEXT)"));
    std::string sql = "INSERT INTO " + table + " (id, msg, host) VALUES ";
    for (int i = 1; i <= 30; i++) sql += fmt::format("{}('{}', 'message {}', 'h')", i > 1 ? ", " : "", i, i);
    ASSERT_FALSE(server().Exec(sql));
    for (bool custom : {false, true}) {
      SCOPED_TRACE(custom ? castQuery : "built query");
      SourceOptions o{.name = "textkey", .limit = 10};
      if (custom) {
        o.query = config::DatabaseQueryCustom{
            .common = {}, .selectQuery = castQuery, .keyColumn = "id", .messageColumn = "msg", .additionalColumns = {}};
      }
      Running run(Source(o));
      auto s = run.Pull(1 << 20, std::chrono::milliseconds(1000));
      EXPECT_FALSE(s && !s->events.empty()) << "rows came";
      auto err = run.WaitEnd();
      ASSERT_TRUE(err);
      ASSERT_TRUE(*err);
      EXPECT_EQ(err->Message(), "the key column \"id\" is not of an integer type");
    }
  }

 private:
  NewFunc new_;
};

}  // namespace pivra::databases::testing
