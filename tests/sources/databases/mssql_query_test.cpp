// The SQL Server dialect's statements: the polling query as sp_executesql
// runs it, the driver's connection attributes and configuration file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "sources/databases/mssqldb/sqlserver.h"
#include "sources/databases/mssqldb/tdsconf.h"
#include "sources/databases/query_records.h"
#include "sources/databases/tls.h"
#include "x/gofmt.h"

namespace pivra::mssqldb {
namespace {

using databases::QueryArg;

using databases::testing::BuilderQuery;
using databases::testing::CustomQuery;

// Checks the SQL Server dialect in two halves, the statement text and the connection set-up, with
// no server running. NewAdapter and SelectQuery give a text with @NAME parameters and one argument
// per occurrence; ExecuteSQL then wraps both into an sp_executesql call with ? markers and one
// argument per distinct name. The connection tests go through ConnectionString, RegisterServer and
// Connect, looking at the text they produce or the error they return. RegisterServer's sections
// are read back from the file named by FREETDSCONF, so that variable has to be set when the test
// reads it.
TEST(SQLServerQuery, AdapterTextAndTheStatementThatRunsIt) {
  const QueryArg cp{"CHECKPOINT", 42}, lim{"LIMIT", 1000};
  struct qcase {
    const char* name;
    config::DatabaseQuery query;
    int64_t limit;
    std::string text;                // the adapter's text
    std::vector<QueryArg> args;      // one per occurrence
    std::string statement;           // what the connection runs
    std::vector<QueryArg> bound;     // one per distinct name
  };
  const std::vector<qcase> cases = {
      {"builder with limit", BuilderQuery("logs", "id", {{"host", "hostname"}}), 1000,
       "SELECT [id], [msg], [host] FROM [logs] WHERE [id] > @CHECKPOINT ORDER BY [id] ASC OFFSET 0 ROWS FETCH NEXT "
       "(@LIMIT) ROWS ONLY",
       {cp, lim},
       "EXEC sp_executesql N'SELECT [id], [msg], [host] FROM [logs] WHERE [id] > @CHECKPOINT ORDER BY [id] ASC "
       "OFFSET 0 ROWS FETCH NEXT (@LIMIT) ROWS ONLY', N'@CHECKPOINT BIGINT, @LIMIT BIGINT', @CHECKPOINT = ?, "
       "@LIMIT = ?",
       {cp, lim}},
      {"builder without limit", BuilderQuery("logs", "id", {}), 0,
       "SELECT [id], [msg] FROM [logs] WHERE [id] > @CHECKPOINT ORDER BY [id] ASC", {cp},
       "EXEC sp_executesql N'SELECT [id], [msg] FROM [logs] WHERE [id] > @CHECKPOINT ORDER BY [id] ASC', "
       "N'@CHECKPOINT BIGINT', @CHECKPOINT = ?",
       {cp}},
      {"hostile names: ] doubled, quotes doubled inside the literal",
       BuilderQuery("x]; DROP TABLE t; --", "it's", {}), 0,
       "SELECT [it's], [msg] FROM [x]]; DROP TABLE t; --] WHERE [it's] > @CHECKPOINT ORDER BY [it's] ASC", {cp},
       "EXEC sp_executesql N'SELECT [it''s], [msg] FROM [x]]; DROP TABLE t; --] WHERE [it''s] > @CHECKPOINT "
       "ORDER BY [it''s] ASC', N'@CHECKPOINT BIGINT', @CHECKPOINT = ?",
       {cp}},
      {"custom: a name used twice is declared and bound once",
       CustomQuery("SELECT * FROM t WHERE id > {{CHECKPOINT}} OR id = {{CHECKPOINT}} AND s <> 'a'"), 5,
       "SELECT * FROM t WHERE id > @CHECKPOINT OR id = @CHECKPOINT AND s <> 'a' OFFSET 0 ROWS FETCH NEXT (@LIMIT) "
       "ROWS ONLY",
       {cp, cp, {"LIMIT", 5}},
       "EXEC sp_executesql N'SELECT * FROM t WHERE id > @CHECKPOINT OR id = @CHECKPOINT AND s <> ''a'' OFFSET 0 "
       "ROWS FETCH NEXT (@LIMIT) ROWS ONLY', N'@CHECKPOINT BIGINT, @LIMIT BIGINT', @CHECKPOINT = ?, @LIMIT = ?",
       {cp, {"LIMIT", 5}}},
      {"custom: limit before checkpoint, no limit clause", CustomQuery("SELECT TOP ({{LIMIT}}) * FROM t WHERE id > {{CHECKPOINT}}"),
       -1, "SELECT TOP (@LIMIT) * FROM t WHERE id > @CHECKPOINT", {{"LIMIT", -1}, cp},
       "EXEC sp_executesql N'SELECT TOP (@LIMIT) * FROM t WHERE id > @CHECKPOINT', N'@LIMIT BIGINT, @CHECKPOINT "
       "BIGINT', @LIMIT = ?, @CHECKPOINT = ?",
       {{"LIMIT", -1}, cp}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A limit of 0 or -1 adds no OFFSET ... FETCH clause, while 5 adds one even to a custom text.
    // A custom query with its own {{LIMIT}} still gets the value bound as given, so -1 arrives as
    // an argument.
    auto q = databases::NewAdapter(SQLServerDialect(), c.query)->SelectQuery(42, c.limit);
    ASSERT_TRUE(q) << q.error().Message();
    EXPECT_EQ(q->text, c.text);
    EXPECT_EQ(q->args, c.args);
    // The ? markers are positional, so the arguments must follow the order in which the names are
    // declared, which is the order of first use in the text. With CHECKPOINT used twice, the
    // arguments 42, 42, 5 go in and 42, 5 come out; with {{LIMIT}} written first, @LIMIT is also
    // declared and bound first.
    const databases::Query run = ExecuteSQL(q->text, q->args);
    EXPECT_EQ(run.text, c.statement);
    EXPECT_EQ(run.args, c.bound);
  }
}

TEST(SQLServerQuery, RefusesControlCharactersInNames) {
  // The name holds a real tab, while the expected message is a raw string: the error shows the tab
  // escaped as \t.
  auto q = databases::NewAdapter(SQLServerDialect(), BuilderQuery("a\tb", "id", {}))->SelectQuery(0, 0);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(), R"(invalid name "a\tb": control characters are not allowed)");
}

TEST(SQLServerConnect, EncryptionIsRequiredAndValuesCannotAddAttributes) {
  const ConnectionSettings s{.host = "db.example", .port = "1433", .user = "u", .password = "p{w;Encryption=off",
                             .database = "logs"};
  auto text = odbc::ConnectionString(ConnectionAttributes(s, "pivra-1"));
  ASSERT_TRUE(text) << text.error().Message();
  // The password holds a semicolon, which would end a bare value and turn the rest into an
  // attribute. Inside braces it stays part of PWD. The semicolons at both ends of the searched
  // text pin whole attributes, not fragments.
  EXPECT_NE(text->find(";Servername=pivra-1;DATABASE=logs;UID=u;PWD={p{w;Encryption=off};"), std::string::npos)
      << *text;
  // The password's own ";Encryption=off" cannot satisfy this search, so a match means the real
  // attribute is there.
  EXPECT_NE(text->find(";Encryption=require;"), std::string::npos) << *text;

  // An equals sign in an attribute name would end the name early, so the name is refused.
  EXPECT_FALSE(odbc::ConnectionString({{"a=b", "x"}}));
  // A closing brace would end the braced value and let the rest be read as attributes. The value
  // is refused, and the message names the attribute and the brace but not the password.
  auto cut = odbc::ConnectionString({{"PWD", "a};Encryption=off"}});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), R"(invalid value of connection attribute PWD: it holds "}")");
  // The length of 3 is needed: built from the literal alone, the string would stop at the NUL and
  // hold just "x".
  EXPECT_FALSE(odbc::ConnectionString({{"a", std::string("x\0y", 3)}}));
}

// The driver's configuration file: one section per distinct server, the
// CA file and the host-name check in each, nothing secret.
TEST(SQLServerConnect, ServersGetSectionsOfTheDriverConfiguration) {
  auto a = RegisterServer({.host = "db.example", .port = 1433, .rootsPEM = "-----BEGIN CERTIFICATE-----\n"});
  auto b = RegisterServer({.host = "db.example", .port = 1433, .rootsPEM = "-----BEGIN CERTIFICATE-----\n"});
  // A different port is enough for a section of its own. With no rootsPEM, this section names the
  // system's roots file.
  auto c = RegisterServer({.host = "db.example", .port = 1434});
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);

  const char* path = std::getenv("FREETDSCONF");
  ASSERT_NE(path, nullptr);
  std::ifstream in(path);
  const std::string conf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = conf.find("[" + *c + "]\n");
  ASSERT_NE(at, std::string::npos) << conf;
  // The comparison runs to the end of the file, so it also shows that the section registered last
  // is the last one written, with nothing after it.
  EXPECT_EQ(conf.substr(at), "[" + *c + "]\n\thost = db.example\n\tport = 1434\n\ttds version = 7.4\n"
                             "\tencryption = require\n\tca file = " + databases::SystemRootsFile() +
                             "\n\tcheck certificate hostname = yes\n\tenable tls v1 = no\n\tclient charset = UTF-8\n");
  // The configured roots are readable at the path the section names.
  const auto caAt = conf.find("ca file = ", conf.find("[" + *a + "]"));
  // The value starts 10 characters after caAt, the length of "ca file = ", and ends before the
  // newline; the search began at the section of a, the one with its own roots.
  std::ifstream roots(conf.substr(caAt + 10, conf.find('\n', caAt) - caAt - 10));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(roots)), std::istreambuf_iterator<char>()),
            "-----BEGIN CERTIFICATE-----\n");

  // The file is read line by line, so a newline in a host name could open a section such as
  // [global] and change settings for other servers.
  for (const char* host : {"h\n[global]", "a;b", "", " h"}) {
    auto r = RegisterServer({.host = host, .port = 1});
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error().Message(), "invalid host name " + x::Quote(host));
  }
}

TEST(SQLServerConnect, SettingsErrorsComeFromConnect) {
  struct ccase {
    ConnectionSettings settings;
    std::string error;
  };
  const std::vector<ccase> cases = {
      {{.host = "h", .port = "14x3"}, "invalid port: 14x3"},
      {{.host = "h", .port = "1433", .caCert = {"not a certificate"}}, "invalid certificate in caCert[0]"},
      {{.host = "h", .port = "1433", .clientCertFile = "/c.pem"},
       "client certificate file and client key file must be provided together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The port is still text here and must be a number as a whole: "14x3" fails despite its
    // leading digits. The error comes from building the handle, before any log-in is tried.
    auto db = Connect(c.settings);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace pivra::mssqldb
