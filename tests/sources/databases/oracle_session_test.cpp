// Oracle sessions against the fake client library: a poll through the
// source, the session's settings, values (NULLs, long values in pieces),
// the library's errors, an interrupted query, and every handle freed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "fake_oci.h"
#include "sources/databases/harness.h"
#include "sources/databases/oracledb/oci.h"
#include "sources/databases/oracledb/oracle.h"
#include "sources/databases/query_records.h"
#include "sources/databases/source.h"

namespace pivra::oracledb {
namespace {

using namespace std::chrono_literals;
using fakeoci::Column;
using fakeoci::FakeOCI;
using fakeoci::Script;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPassword = "s3cr3t-Pa55";
constexpr uint16_t kVarchar = 1, kNumber = 2, kCLOB = 112;

// One server, and a password unusual enough that finding it in an error text can only mean that it
// leaked.
ConnectionSettings settings() {
  return {.servers = {{"db1.example", "2484"}},
          .user = "agent",
          .password = kPassword,
          .serviceName = "logs.example",
          .database = "",
          .caCert = {},
          .caFile = {},
          .clientCertFile = std::nullopt,
          .clientKeyFile = std::nullopt};
}

// GoogleTest builds a new fixture, and with it a new fake_, for each test. Tests that loop over
// cases call Reset for each case instead.
class OracleSession : public ::testing::Test {
 protected:
  // Passes the fake's path as the client library to load. If the handle cannot be built, the
  // failure is recorded and nullptr returned.
  std::shared_ptr<databases::DB> DB() {
    auto db = Connect(settings(), fake_.Path());
    EXPECT_TRUE(db) << db.error().Message();
    return db ? *db : nullptr;
  }
  // The default checkpointer is made anew at each call, so a source starts with no stored position
  // unless the test passes one in, as the polling test does to read it afterwards.
  std::shared_ptr<interfaces::LogSource> Source(
      const config::SourceDatabaseCommon& common,
      std::shared_ptr<databases::testing::MemoryCheckpointer> checkpoints =
          std::make_shared<databases::testing::MemoryCheckpointer>()) {
    return databases::NewFromDB("oracle", OracleDialect(), DB(), "ora", 1 << 30, 0, std::move(checkpoints), nullptr,
                                common, {});
  }
  // Nothing left allocated, attached or logged in, and no handle misused.
  void ExpectAllFreed() {
    // Handles still in use count as well, so call this only once the connections are closed or out
    // of scope.
    const auto r = fake_.Recorded();
    EXPECT_EQ(r.handles, 0);
    EXPECT_EQ(r.attached, 0);
    EXPECT_EQ(r.sessions, 0);
    EXPECT_EQ(r.misuse, 0);
  }

  FakeOCI fake_{PIVRA_FAKE_OCI};
};

TEST_F(OracleSession, PollThroughTheSource) {
  // 204800 bytes; the "end" added to it below shows that the last piece arrives too.
  const std::string longText(200 << 10, 'x');  // several pieces
  Script script;
  script.columns = {{"id", kNumber, 22}, {"msg", kCLOB, 86}, {"host", kVarchar, 30}};
  // One NULL in an additional column and one in the message column: both reach the event as empty
  // strings, not as a missing field or a dropped row.
  script.rows = {{"1", "message 1", "host1"}, {"2", longText + "end", std::nullopt}, {"3", std::nullopt, "host3"}};
  fake_.Reset(script);
  auto checkpoints = std::make_shared<databases::testing::MemoryCheckpointer>();
  {
    config::SourceDatabaseCommon common;
    common.limit = 100;
    common.query = databases::testing::BuilderQuery("logs", "id", {{"host", "hostname"}});
    databases::testing::Running run(Source(common, checkpoints));
    auto first = run.Pull(1 << 30);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->events.size(), 3u);
    EXPECT_EQ(first->events[0].line, "message 1");
    EXPECT_EQ(first->events[0].fields.at("hostname"), "host1");
    EXPECT_EQ(first->events[0].fields.at("@collect.key"), "1");
    EXPECT_EQ(first->events[1].line, longText + "end");
    EXPECT_EQ(first->events[1].fields.at("hostname"), "");
    EXPECT_EQ(first->events[2].line, "");
    first->ack();
    EXPECT_EQ(checkpoints->Get({"oracle", "ora", ""}).Offset, 3);

    // Changes the rows while the source runs; the record goes on, as the three statements checked
    // below show.
    fake_.Edit([](Script& s) { s.rows = {{"7", "message 7", "h"}}; });
    auto second = run.Pull(1 << 30);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->events.size(), 1u);
    EXPECT_EQ(second->events[0].fields.at("@collect.key"), "7");
    EXPECT_FALSE(run.Stop());
  }
  // Read after the block above, whose end destroys the source and its connection.
  const auto r = fake_.Recorded();
  EXPECT_EQ(r.envMode, oci::kThreaded);
  EXPECT_EQ(r.charset, oci::kCharsetUTF8);
  EXPECT_EQ(r.ncharset, oci::kCharsetUTF8);
  EXPECT_EQ(r.credentials, oci::kCredRDBMS);
  EXPECT_EQ(r.user, "agent");
  EXPECT_EQ(r.password, kPassword);
  EXPECT_EQ(r.prefetch, 25u);
  const std::string text =
      R"(SELECT "id", "msg", "host" FROM "logs" WHERE "id" > :1 ORDER BY "id" ASC FETCH FIRST :2 ROWS ONLY)";
  // First, at the start, the key column's type.
  EXPECT_EQ(r.statements, (std::vector<std::string>{R"(SELECT "id" FROM "logs" WHERE 0 > 1)", text, text}));
  // One list per statement: the type check binds nothing, the first poll starts at 0, and the
  // second at 3, the key acknowledged in between. The limit of 100 is bound each time, so both
  // polls share one text.
  EXPECT_EQ(r.binds, (std::vector<std::vector<int64_t>>{{}, {0, 100}, {3, 100}}));
  ExpectAllFreed();
}

// A key column holds integers alone: a NUMBER with a scale of 0; one
// declared with no scale (-127), or with fractional digits, or a text, is
// refused before any row goes on.
TEST_F(OracleSession, AKeyColumnNotOfAnIntegerTypeIsRefused) {
  struct keyCase {
    const char* name;
    Column key;
    bool refused;
  };
  // Every case returns the same row with the key "1", so a refusal can come only from the
  // described type and scale, not from the value.
  for (const auto& c : {keyCase{"NUMBER(19)", {"id", kNumber, 22, 0}, false},
                        keyCase{"NUMBER", {"id", kNumber, 22, -127}, true},
                        keyCase{"NUMBER(10,2)", {"id", kNumber, 22, 2}, true},
                        keyCase{"VARCHAR2", {"id", kVarchar, 10}, true}}) {
    SCOPED_TRACE(c.name);
    Script script;
    script.columns = {c.key, {"msg", kVarchar, 10}};
    script.rows = {{"1", "m"}};
    fake_.Reset(script);
    config::SourceDatabaseCommon common;
    common.query = databases::testing::BuilderQuery("logs", "id", {});
    databases::testing::Running run(Source(common));
    // A refused source never hands on a row, so there the full wait is spent and is kept short; 10
    // seconds is just an upper bound for the accepted one.
    auto s = run.Pull(1 << 30, c.refused ? 200ms : 10s);
    if (!c.refused) {
      ASSERT_TRUE(s);
      EXPECT_EQ(s->events.size(), 1u);
      EXPECT_FALSE(run.Stop());
      continue;
    }
    EXPECT_FALSE(s);
    auto err = run.WaitEnd();
    // The outer value says whether Run ended, the inner one whether it ended with an error.
    ASSERT_TRUE(err);
    ASSERT_TRUE(*err);
    EXPECT_EQ(err->Message(), R"(the key column "id" is not of an integer type)");
  }
}

TEST_F(OracleSession, ErrorsCarryTheLibraryTextAndNoSecret) {
  struct Case {
    const char* name;
    Script script;
    std::string error;
  };
  const std::vector<Column> cols = {{"id", kNumber, 22}, {"msg", kVarchar, 10}};
  std::vector<Case> cases = {
      {"attach", {.attachError = "ORA-12541: TNS:no listener"},
       "could not open connection: could not attach to the server: ORA-12541: TNS:no listener"},
      {"log-in", {.loginError = "ORA-01017: invalid username/password; logon denied"},
       "could not open connection: could not log in: ORA-01017: invalid username/password; logon denied"},
      {"prepare", {.prepareError = "ORA-00942: table or view does not exist"},
       "could not prepare the query: ORA-00942: table or view does not exist"},
      {"execute", {.executeError = "ORA-01722: invalid number"}, "could not run the query: ORA-01722: invalid number"},
      {"fetch", {.fetchError = "ORA-03113: end-of-file on communication channel", .columns = cols,
                 .rows = {{"1", "a"}}},
       "could not fetch a row: ORA-03113: end-of-file on communication channel"},
      {"value longer than the describe said", {.columns = cols, .rows = {{"1", std::string(300, 'y')}}},
       R"(could not fetch a row: the value of column "msg" is longer than 256 bytes)"},
  };
  // The scripts fail at different steps, so got takes the message from whichever of Connect, Query
  // or the reading of rows reports it. The last case has 300 bytes against room for 256: the value
  // is refused, not cut.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Reset(c.script);
    std::string got;
    {
      auto db = DB();
      auto conn = db->Connect(rt::Context::Background());
      if (!conn) {
        got = conn.error().Message();
      } else {
        const databases::QueryArg arg{"CHECKPOINT", 5};
        auto rows = (*conn)->Query(rt::Context::Background(), "SELECT id, msg FROM t WHERE id > :1", {&arg, 1});
        if (!rows) {
          got = rows.error().Message();
        } else {
          while ((*rows)->Next()) {
          }
          got = (*rows)->Err().Message();
        }
        // The rows object still exists here. Closing must succeed all the same, and what is
        // destroyed afterwards must not free a handle a second time, which ExpectAllFreed would
        // count as misuse.
        EXPECT_FALSE((*conn)->Close());
      }
    }
    EXPECT_EQ(got, c.error);
    EXPECT_THAT(got, Not(HasSubstr(kPassword)));
    // DESCRIPTION opens an Oracle Net connect descriptor, so the text used to reach the server
    // must not show up in errors either.
    EXPECT_THAT(got, Not(HasSubstr("DESCRIPTION")));
    ExpectAllFreed();
  }
}

TEST_F(OracleSession, AnEndedContextInterruptsTheQuery) {
  Script script;
  script.columns = {{"id", kNumber, 22}, {"msg", kVarchar, 10}};
  script.blockExecute = true;
  fake_.Reset(script);
  {
    config::SourceDatabaseCommon common;
    common.query = databases::testing::BuilderQuery("logs");
    databases::testing::Running run(Source(common));
    EXPECT_FALSE(run.Pull(1 << 20, 100ms));
    // Stop has to find the query inside the library. Stopped earlier, the source might end before
    // executing anything, and there would be no break to count.
    ASSERT_TRUE(fake_.WaitExecuting(10s));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run.Stop()) << "an ended context is no failure";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  const auto r = fake_.Recorded();
  // One break to interrupt the call and one reset after it, which OCI requires before the
  // connection can be used again.
  EXPECT_EQ(r.breaks, 1);
  EXPECT_EQ(r.resets, 1);
  ExpectAllFreed();
}

TEST_F(OracleSession, AClosedOrCancelledConnectionRunsNothing) {
  auto db = DB();
  auto conn = db->Connect(rt::Context::Background());
  ASSERT_TRUE(conn) << conn.error().Message();
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  cancel();
  auto rows = (*conn)->Query(ctx, "SELECT 1 FROM dual", {});
  ASSERT_FALSE(rows);
  // The context's own error comes back unchanged, so a caller can tell a cancellation from a
  // failure of the query.
  EXPECT_EQ(rows.error(), ctx.Err());
  EXPECT_FALSE((*conn)->Close());
  auto closed = (*conn)->Query(rt::Context::Background(), "SELECT 1 FROM dual", {});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "connection is closed");
  // Neither the cancelled nor the closed query reached the library.
  EXPECT_TRUE(fake_.Recorded().statements.empty());
  // Destroys the connection while db is still alive, so the counts also show that the handle
  // itself holds nothing open.
  conn->reset();
  ExpectAllFreed();
}

}  // namespace
}  // namespace pivra::oracledb
