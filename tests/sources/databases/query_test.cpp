// The polling query of each dialect: placeholders, quoting of configured
// names, builder and custom queries, the limit clause, argument lists.
#include "sources/databases/query.h"

#include <gtest/gtest.h>

#include "sources/databases/mysqldb/mysql.h"
#include "sources/databases/postgresdb/postgres.h"
#include "sources/databases/query_records.h"

namespace pivra::databases {
namespace {

config::DatabaseQuery builder(std::string table, std::map<std::string, std::string> additional = {}) {
  return testing::BuilderQuery(std::move(table), "id", std::move(additional));
}
using testing::CustomQuery;

struct QueryCase {
  const char* name;
  Dialect dialect;
  config::DatabaseQuery query;
  int64_t limit;
  std::string text;
  std::vector<QueryArg> args;
};

TEST(SelectQuery, EachDialectWritesItsOwnText) {
  const Dialect pg = postgresdb::PostgreSQLDialect();
  const Dialect my = mysqldb::MySQLDialect();
  const QueryArg cp{"CHECKPOINT", 42}, lim{"LIMIT", 1000};
  const std::vector<QueryCase> cases = {
      {"postgres builder", pg, builder("logs", {{"host", "hostname"}, {"app", "application"}}), 1000,
       R"(SELECT "id", "msg", "app", "host" FROM "logs" WHERE "id" > $1 ORDER BY "id" ASC LIMIT $2)", {cp, lim}},
      {"postgres builder without limit", pg, builder("logs"), 0,
       R"(SELECT "id", "msg" FROM "logs" WHERE "id" > $1 ORDER BY "id" ASC)", {cp}},
      {"mysql builder", my, builder("logs", {{"host", "hostname"}}), 1000,
       "SELECT `id`, `msg`, `host` FROM `logs` WHERE `id` > ? ORDER BY `id` ASC LIMIT ?", {cp, lim}},
      {"postgres custom, checkpoint twice", pg, CustomQuery("SELECT * FROM t WHERE id > {{CHECKPOINT}} OR id = {{ CHECKPOINT }}"),
       5, "SELECT * FROM t WHERE id > $1 OR id = $2 LIMIT $3", {cp, cp, {"LIMIT", 5}}},
      {"mysql custom, limit placeholder without limit clause", my,
       CustomQuery("SELECT * FROM t WHERE id > {{CHECKPOINT}} LIMIT {{LIMIT}}"), -1,
       "SELECT * FROM t WHERE id > ? LIMIT ?", {cp, {"LIMIT", -1}}},
      {"placeholders inside literals are replaced too", pg, CustomQuery("SELECT '{{CHECKPOINT}}' AS id"), 0,
       "SELECT '$1' AS id", {cp}},
      {"hostile names are quoted, not parsed", pg, builder(R"(x" ; DROP TABLE t; --)"), 0,
       R"(SELECT "id", "msg" FROM "x"" ; DROP TABLE t; --" WHERE "id" > $1 ORDER BY "id" ASC)", {cp}},
      {"backquote doubled", my, builder("a`b"), 0,
       "SELECT `id`, `msg` FROM `a``b` WHERE `id` > ? ORDER BY `id` ASC", {cp}},
      {"braces in a name are no placeholder", pg, builder("{{LIMIT}}{{X}}"), 0,
       R"(SELECT "id", "msg" FROM "{{LIMIT}}{{X}}" WHERE "id" > $1 ORDER BY "id" ASC)", {cp}},
      {"no backslash escapes", my, builder(R"(a\`)"), 0,
       R"(SELECT `id`, `msg` FROM `a\``` WHERE `id` > ? ORDER BY `id` ASC)", {cp}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto adapter = NewAdapter(c.dialect, c.query);
    auto q = adapter->SelectQuery(42, c.limit);
    ASSERT_TRUE(q) << q.error().Message();
    EXPECT_EQ(q->text, c.text);
    EXPECT_EQ(q->args, c.args);
  }
}

// The query for one key: the builder's text with the key compared for
// equality, no limit and no sort; a user's query has none.
TEST(KeyQuery, BuildersAskForOneKeyAndUsersQueriesCannot) {
  const QueryArg key{"CHECKPOINT", 7};
  const std::vector<QueryCase> cases = {
      {"postgres", postgresdb::PostgreSQLDialect(), builder("logs", {{"host", "hostname"}}), 0,
       R"(SELECT "id", "msg", "host" FROM "logs" WHERE "id" = $1)", {key}},
      {"mysql", mysqldb::MySQLDialect(), builder("a`b"), 0, "SELECT `id`, `msg` FROM `a``b` WHERE `id` = ?", {key}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = NewAdapter(c.dialect, c.query)->KeyQuery(7);
    ASSERT_TRUE(q) << q.error().Message();
    ASSERT_TRUE(*q);
    EXPECT_EQ((*q)->text, c.text);
    EXPECT_EQ((*q)->args, c.args);
  }
  auto custom = NewAdapter(postgresdb::PostgreSQLDialect(), CustomQuery("SELECT * FROM t WHERE id > {{CHECKPOINT}}"))
                    ->KeyQuery(7);
  ASSERT_TRUE(custom);
  EXPECT_FALSE(*custom);
}

// The key column's type is asked for with no comparison, which a column of
// another type than the position would fail before it could be named.
TEST(KeyColumnQuery, BuildersAskForTheKeyColumnAloneAndUsersQueriesCannot) {
  const std::vector<QueryCase> cases = {
      {"postgres", postgresdb::PostgreSQLDialect(), builder("logs", {{"host", "hostname"}}), 0,
       R"(SELECT "id" FROM "logs" WHERE 0 > 1)", {}},
      {"mysql", mysqldb::MySQLDialect(), builder("a`b"), 0, "SELECT `id` FROM `a``b` WHERE 0 > 1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = NewAdapter(c.dialect, c.query)->KeyColumnQuery();
    ASSERT_TRUE(q) << q.error().Message();
    ASSERT_TRUE(*q);
    EXPECT_EQ((*q)->text, c.text);
    EXPECT_EQ((*q)->args, c.args);
  }
  auto custom = NewAdapter(postgresdb::PostgreSQLDialect(), CustomQuery("SELECT * FROM t WHERE id > {{CHECKPOINT}}"))
                    ->KeyColumnQuery();
  ASSERT_TRUE(custom);
  EXPECT_FALSE(*custom);
  auto refused = NewAdapter(postgresdb::PostgreSQLDialect(), builder("logs\nx"))->KeyColumnQuery();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), R"(invalid name "logs\nx": control characters are not allowed)");
}

TEST(SelectQuery, Refusals) {
  const Dialect pg = postgresdb::PostgreSQLDialect();
  struct refusal {
    config::DatabaseQuery query;
    std::string error;
  };
  const std::vector<refusal> cases = {
      {CustomQuery("SELECT * FROM t WHERE id > {{OFFSET}}"), R"(unsupported placeholder "OFFSET")"},
      {CustomQuery("SELECT * FROM t WHERE id > {{checkpoint}}"), R"(unsupported placeholder "checkpoint")"},
      {CustomQuery("SELECT * FROM t"), "missing '{{CHECKPOINT}}' placeholder in query"},
      {CustomQuery("SELECT * FROM t LIMIT {{LIMIT}}"), "missing '{{CHECKPOINT}}' placeholder in query"},
      {builder("logs\nx"), R"(invalid name "logs\nx": control characters are not allowed)"},
      {builder(std::string("a\x7f", 2)), R"(invalid name "a\x7f": control characters are not allowed)"},
      {config::DatabaseQuery(), R"(unsupported query type "")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto q = NewAdapter(pg, c.query)->SelectQuery(0, 10);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().Message(), c.error);
  }
}

TEST(ParameterizeQuery, MatchesOnlyWellFormedPlaceholders) {
  struct pcase {
    std::string in, out;
    std::vector<std::string> names;
  };
  const std::vector<pcase> cases = {
      {"{{{CHECKPOINT}}}", "{$1}", {"CHECKPOINT"}},
      {"{{ CHECKPOINT\t}}{{LIMIT}}", "$1$2", {"CHECKPOINT", "LIMIT"}},
      {"{{}} {{ }} {CHECKPOINT} {{CHECK POINT}}", "{{}} {{ }} {CHECKPOINT} {{CHECK POINT}}", {}},
      {"{{CHECKPOINT}", "{{CHECKPOINT}", {}},
      {"é{{LIMIT}}é", "é$1é", {"LIMIT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParameterizeQuery(c.in, NumberedPlaceholders("$"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->text, c.out);
    EXPECT_EQ(p->names, c.names);
  }
}

TEST(ColumnNames, BothQueryKindsNameTheirColumns) {
  for (const auto& q : {builder("t", {{"h", "host"}}), config::DatabaseQuery(config::DatabaseQueryCustom{
                                                           .common = {},
                                                           .selectQuery = "x",
                                                           .keyColumn = "id",
                                                           .messageColumn = "msg",
                                                           .additionalColumns = {{"h", "host"}}})}) {
    const Columns c = NewAdapter(mysqldb::MySQLDialect(), q)->ColumnNames();
    EXPECT_EQ(c.CheckpointColumn, "id");
    EXPECT_EQ(c.RawStringColumn, "msg");
    EXPECT_EQ(c.Additional, (std::map<std::string, std::string>{{"h", "host"}}));
  }
  EXPECT_TRUE(NewAdapter(mysqldb::MySQLDialect(), config::DatabaseQuery())->ColumnNames().CheckpointColumn.empty());
}

}  // namespace
}  // namespace pivra::databases
