// The SQL database source records: the shared login and polling keys, the
// query union, Oracle's server list, and expansion of the login settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/config/env_expand.h"
#include "source_testing.h"

namespace pivra::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ReadSourceText;

// Reads database sources written as one-line YAML mappings through ReadSourceText, then checks the
// problem texts or the stored record. The snippets are glued together from shared unfinished
// fragments, so a row adds just the keys it is about and the closing brace. Login and polling keys
// are common to the databases; the query is a union chosen by its own type key, and Oracle takes a
// list of servers where the others take one hostname and port. The last test replaces the
// environment lookup to see which settings have variables expanded and which stay as written.
struct ProblemCase {
  std::string text;
  std::vector<std::string> problems;
};

// Ends in a comma because more keys must follow. This and kQuery have to stay above the two
// constants below: strings at namespace scope in one file are initialized in the order they are
// defined, and using one before its turn is undefined behaviour.
const std::string kLogin = "sink: out, username: u, password: p, ";
// Has no trailing comma, unlike kLogin, so whoever appends it adds either a comma and more keys or
// the closing brace.
const std::string kQuery = "query: {type: builder, table: t, keyColumn: id, messageColumn: m}";
// The mapping is left open and lacks query, which is required. A row must supply one, or it gets a
// missing key problem besides its own.
const std::string kMySQL = "{type: mysql, " + kLogin + "hostname: h, database: d, ";
// Already contains a query, so only the required servers list is left for the row to add.
const std::string kOracle = "{type: oracle, " + kLogin + kQuery + ", serviceName: s, database: d, ";

// Problems come in the order login keys, polling keys, query, the database's own keys, then
// unclaimed fields, whatever the order in the text. One fault can give two problems: "servers: db"
// has the wrong type and leaves an empty list, which then breaks the rule of at least one element.
// In the additionalColumns row a bad key is reported at the map itself, a bad value under its key
// (".b"), and the repeated "a" after both. List entries are named by index from 0, as in
// servers.2.port.
TEST(SourceDatabaseKeys, Problems) {
  ProblemCase cases[] = {
      {"{type: mysql, sink: out}",
       {"sources.s.username: missing key (Error)", "sources.s.password: missing key (Error)",
        "sources.s.query: missing key (Error)", "sources.s.hostname: missing key (Error)",
        "sources.s.database: missing key (Error)"}},
      {"{type: postgres, sink: out, username: 1, password: , caCert: PEM, caFile: [a, 1], clientCertFile: [], "
       "clientKeyFile: 2, startFrom: '1', limit: x, query: [], hostname: 3, port: '5432', database: 4}",
       {"sources.s.username: invalid type int, wanted string (Error)",
        "sources.s.password: missing value for required field (Error)",
        "sources.s.caCert: invalid type string, wanted array (Error)",
        "sources.s.caFile.1: invalid type int, wanted string (Error)",
        "sources.s.clientCertFile: invalid type []interface {}, wanted string (Error)",
        "sources.s.clientKeyFile: invalid type int, wanted string (Error)",
        "sources.s.startFrom: invalid type string, wanted int (Error)",
        "sources.s.limit: invalid type string, wanted int (Error)",
        "sources.s.query: invalid type []interface {}, wanted map (Error)",
        "sources.s.hostname: invalid type int, wanted string (Error)",
        "sources.s.port: invalid type string, wanted int (Error)",
        "sources.s.database: invalid type int, wanted string (Error)"}},
      {kMySQL + "query: {table: t, keyColumn: id}}",
       {"sources.s.query.type: missing key (Error)", "sources.s.query.table: invalid field (Error)",
        "sources.s.query.keyColumn: invalid field (Error)", "sources.s.query.type: unsupported type \"\" (Error)"}},
      {kMySQL + "query: {type: Builder}}", {"sources.s.query.type: unsupported type \"Builder\" (Error)"}},
      {kMySQL + "query: {type: builder, selectQuery: q}}",
       {"sources.s.query.table: missing key (Error)", "sources.s.query.keyColumn: missing key (Error)",
        "sources.s.query.messageColumn: missing key (Error)", "sources.s.query.selectQuery: invalid field (Error)"}},
      {kMySQL + "query: {type: custom, table: t, keyColumn: 1, messageColumn: m}}",
       {"sources.s.query.selectQuery: missing key (Error)",
        "sources.s.query.keyColumn: invalid type int, wanted string (Error)",
        "sources.s.query.table: invalid field (Error)"}},
      {kMySQL + "query: {type: custom, selectQuery: q, keyColumn: id, messageColumn: m, additionalColumns: [a]}}",
       {"sources.s.query.additionalColumns: invalid type []interface {}, wanted map (Error)"}},
      {kMySQL + "query: {type: builder, table: t, keyColumn: id, messageColumn: m, "
                "additionalColumns: {a: x, 1: y, b: 2, a: z}}}",
       {"sources.s.query.additionalColumns: invalid type int, wanted string (Error)",
        "sources.s.query.additionalColumns.b: invalid type int, wanted string (Error)",
        "sources.s.query.additionalColumns: duplicate field \"a\" (Error)"}},
      {kMySQL + kQuery + ", servers: [{hostname: h}]}", {"sources.s.servers: invalid field (Error)"}},
      {kOracle + "hostname: h}",
       {"sources.s.servers: missing key (Error)", "sources.s.hostname: invalid field (Error)"}},
      {kOracle + "servers: []}", {"sources.s.servers: array must contain at least 1 elements (Error)"}},
      {kOracle + "servers: db}",
       {"sources.s.servers: invalid type string, wanted array (Error)",
        "sources.s.servers: array must contain at least 1 elements (Error)"}},
      {kOracle + "servers: [{host: db}, db, {hostname: h, port: x}]}",
       {"sources.s.servers.0.hostname: missing key (Error)", "sources.s.servers.0.host: invalid field (Error)",
        "sources.s.servers.1: invalid type string, wanted map (Error)",
        "sources.s.servers.2.port: invalid type string, wanted int (Error)"}},
      {"{type: oracle, " + kLogin + kQuery + ", servers: [{hostname: h}]}",
       {"sources.s.serviceName: missing key (Error)", "sources.s.database: missing key (Error)"}},
  };
  for (const auto& c : cases) {
    // The rows have no name, so the YAML text itself identifies a failing one.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadSourceText(c.text).problems, c.problems);
  }
}

// Shows how little the reader restricts numbers: a limit of -5 and a port of 70000, beyond the
// 65535 that TCP allows, are stored without a problem. Code using these values cannot take their
// range for granted.
TEST(SourceDatabaseKeys, ValuesRead) {
  auto [source, problems] = ReadSourceText(
      kMySQL + "caCert: [A, B], caFile: [], clientCertFile: c.pem, clientKeyFile: k.pem, startFrom: 10, limit: -5, "
               "port: 70000, query: {type: custom, selectQuery: 'SELECT * WHERE id > :id', keyColumn: id, "
               "messageColumn: m, additionalColumns: {host: h}}}");
  EXPECT_THAT(problems, IsEmpty());
  const auto& s = source.Get<SourceMySQL>();
  EXPECT_THAT(s.sourceDatabaseAuthentication.caCert, ElementsAre("A", "B"));
  EXPECT_EQ(s.sourceDatabaseAuthentication.clientCertFile, optional::Some("c.pem"));
  EXPECT_EQ(s.sourceDatabaseAuthentication.clientKeyFile, optional::Some("k.pem"));
  EXPECT_EQ(s.sourceDatabaseCommon.startFrom, optional::Some(int64_t{10}));
  EXPECT_EQ(s.sourceDatabaseCommon.limit, -5);
  EXPECT_EQ(s.port, 70000);
  // The union must hold the custom alternative, since the text chose it with "type: custom";
  // selectQuery exists only there.
  const auto& q = s.sourceDatabaseCommon.query.Get<DatabaseQueryCustom>();
  EXPECT_EQ(q.selectQuery, "SELECT * WHERE id > :id");
  EXPECT_EQ(q.additionalColumns, (std::map<std::string, std::string>{{"host", "h"}}));
  EXPECT_EQ(s.sourceDatabaseCommon.query.DatabaseQueryType(), "custom");

  // A key written with nothing after it is present: defined, as 0.
  auto null = ReadSourceText(kMySQL + kQuery + ", startFrom: }");
  EXPECT_THAT(null.problems, ElementsAre("sources.s.startFrom: missing value for required field (Error)"));
  // An optional number thus has three outcomes: undefined without the key, defined with its value,
  // and defined as 0 with a problem.
  EXPECT_EQ(null.source.Get<SourceMySQL>().sourceDatabaseCommon.startFrom, optional::Some(int64_t{0}));

  auto oracle = ReadSourceText(kOracle + "servers: [{hostname: a}, {hostname: b, port: 1521}]}");
  EXPECT_THAT(oracle.problems, IsEmpty());
  // The first server gives no port and gets 2484, the second keeps its own 1521. The list must
  // keep the order of the text, as vectors compare element by element.
  EXPECT_EQ(oracle.source.Get<SourceOracle>().servers,
            (std::vector<SourceOracleServer>{{"a", 2484}, {"b", 1521}}));
}

// Expansion happens during reading, so the returned record already holds the final texts. A
// variable that is not set becomes empty text without any problem: '$UNSET' turns a required
// username into "", so a clean problem list does not prove that the login is filled in.
TEST(SourceDatabaseKeys, ExpandedSettings) {
  // Has to be in place before ReadSourceText is called. It knows just PW and HOST, which keeps the
  // result independent of the machine's own environment.
  ScopedEnvLookup env([](std::string_view name) -> std::optional<std::string> {
    if (name == "PW") return "secret";
    if (name == "HOST") return "db.local";
    return std::nullopt;
  });
  auto [source, problems] = ReadSourceText(
      "{type: oracle, sink: out, username: '$UNSET', password: 'x${PW}y$PW', caCert: ['$PW'], caFile: ['${HOST}.pem'], "
      "clientCertFile: '$HOST/c', clientKeyFile: '$HOST/k', " + kQuery +
      ", servers: [{hostname: '$HOST'}], serviceName: '${HOST}', database: '$PW'}");
  EXPECT_THAT(problems, IsEmpty());
  const auto& s = source.Get<SourceOracle>();
  const auto& auth = s.sourceDatabaseAuthentication;
  EXPECT_EQ(auth.username, "");
  // The text 'x${PW}y$PW' becomes x, secret, y, secret: the braced and the bare form are both
  // replaced, also in the middle of a longer text.
  EXPECT_EQ(auth.password, "xsecretysecret");
  EXPECT_THAT(auth.caCert, ElementsAre("secret"));
  EXPECT_THAT(auth.caFile, ElementsAre("db.local.pem"));
  EXPECT_EQ(auth.clientCertFile, optional::Some("db.local/c"));
  EXPECT_EQ(auth.clientKeyFile, optional::Some("db.local/k"));
  // Expansion reaches into the entries of the servers list, not just the top-level keys.
  EXPECT_EQ(s.servers[0].hostname, "db.local");
  EXPECT_EQ(s.serviceName, "db.local");
  EXPECT_EQ(s.database, "secret");

  // Query texts are taken as written.
  auto custom = ReadSourceText(kMySQL + "query: {type: custom, selectQuery: 'SELECT $PW', keyColumn: '$PW', "
                                        "messageColumn: m, additionalColumns: {'$PW': '$PW'}}}");
  // The replaced lookup is still active and knows PW, so an unchanged "$PW" below means that no
  // expansion was tried, not that the name was unknown.
  const auto& q = custom.source.Get<SourceMySQL>().sourceDatabaseCommon.query.Get<DatabaseQueryCustom>();
  EXPECT_EQ(q.selectQuery, "SELECT $PW");
  EXPECT_EQ(q.keyColumn, "$PW");
  // Neither the column names nor their values are expanded.
  EXPECT_EQ(q.additionalColumns, (std::map<std::string, std::string>{{"$PW", "$PW"}}));
}

}  // namespace
}  // namespace pivra::config
