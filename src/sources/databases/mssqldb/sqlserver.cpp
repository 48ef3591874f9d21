/*
 * Turns a SQL Server source record into a polling source and its encrypted connections. New hands
 * the dialect and Connect to the shared database code. Connect checks the settings, has
 * RegisterServer put the server's address and trusted roots into the driver's configuration, and
 * returns a handle that rewrites each statement with ExecuteSQL. The dialect and ExecuteSQL must
 * agree: a marker is "@" plus a name, and ExecuteSQL declares its parameters under those same
 * names.
 */
#include "sources/databases/mssqldb/sqlserver.h"

#include <charconv>
#include <utility>

#include "sources/databases/mssqldb/tdsconf.h"
#include "sources/databases/mssqldb/tls_floor.h"
#include "sources/databases/source.h"
#include "sources/databases/tls.h"

namespace pivra::mssqldb {

namespace {

constexpr std::chrono::seconds kLoginTimeout{60};

}  // namespace

databases::Dialect SQLServerDialect() {
  return {.openQuote = '[',
          .closeQuote = ']',
          .limitClause = " OFFSET 0 ROWS FETCH NEXT ({{LIMIT}}) ROWS ONLY",
          .placeholders = [](int64_t, int64_t) -> databases::PlaceholderFunc {
            // Markers go by name, so both integers are ignored and a repeated placeholder yields
            // the same marker; an unknown name yields nullopt.
            return [](std::string_view name) -> std::optional<std::string> {
              if (!databases::IsKnownPlaceholder(name)) return std::nullopt;
              return "@" + std::string(name);
            };
          }};
}

databases::Query ExecuteSQL(const std::string& text, std::span<const databases::QueryArg> args) {
  databases::Query q;
  for (const auto& a : args) {
    bool seen = false;
    // A later argument with a name already taken is dropped along with its value, so repeats must
    // carry equal values.
    for (const auto& d : q.args) seen = seen || d.name == a.name;
    if (!seen) q.args.push_back(a);
  }
  // With one argument named LIMIT, the text "SELECT 'a', @LIMIT" becomes EXEC sp_executesql
  // N'SELECT ''a'', @LIMIT', N'@LIMIT BIGINT', @LIMIT = ?.
  q.text = "EXEC sp_executesql N'";
  for (char c : text) {
    q.text += c;
    // Doubling each quote keeps the text inside the N'...' literal; a single one would end it
    // early.
    if (c == '\'') q.text += '\'';
  }
  q.text += "', N'";
  for (size_t i = 0; i < q.args.size(); i++) q.text += (i > 0 ? ", @" : "@") + q.args[i].name + " BIGINT";
  q.text += "'";
  // The "?" markers are bound by position, so this loop must keep the order of q.args.
  for (const auto& a : q.args) q.text += ", @" + a.name + " = ?";
  return q;
}

std::vector<odbc::Attribute> ConnectionAttributes(const ConnectionSettings& settings, const std::string& section) {
  // The driver has no client certificate setting; SQL Server does not ask
  // for one, so a configured one is not presented.
  return {
      {"DRIVER", PIVRA_TDSODBC_DRIVER},
      {"Servername", section},
      {"DATABASE", settings.database},
      {"UID", settings.user},
      {"PWD", settings.password},
      {"TDS_Version", "7.4"},
      {"ClientCharset", "UTF-8"},
      {"Encryption", "require"},
  };
}

std::expected<std::shared_ptr<databases::DB>, Error> Connect(const ConnectionSettings& settings) {
  auto tls = databases::CreateTLSConfig(settings.host, settings.caCert, settings.caFile, settings.clientCertFile,
                                        settings.clientKeyFile, settings.judgedFiles.get());
  if (!tls) return std::unexpected(tls.error());
  unsigned port = 0;
  const char* end = settings.port.data() + settings.port.size();
  const auto [p, ec] = std::from_chars(settings.port.data(), end, port);
  // The whole string must be digits: "1433x" stops before the end, and an empty string or a sign
  // fails to parse.
  if (ec != std::errc() || p != end || port > 65535) {
    return std::unexpected(Errorf("invalid port: {}", settings.port));
  }
  // Without the TLS 1.2 floor no section is registered and no handle is made.
  if (Error err = CheckTLSFloor()) return std::unexpected(err);
  auto section = RegisterServer({.host = settings.host, .port = port, .rootsPEM = tls->rootsPEM});
  if (!section) return std::unexpected(section.error());
  return odbc::NewDB({.attributes = ConnectionAttributes(settings, *section),
                      .loginTimeout = kLoginTimeout,
                      .statement = ExecuteSQL});
}

std::expected<std::shared_ptr<interfaces::LogSource>, Error> New(
    const std::string& sourceName, int64_t maxBatchSize, int64_t maxEventSize,
    std::shared_ptr<interfaces::Checkpointer> checkpointer, domain::FieldsPtr fields, config::SourceSQLServer record,
    pivralog::Logger logger, std::shared_ptr<const rt::JudgedFiles> judgedFiles,
    std::shared_ptr<databases::KeyRunAccount> keyRuns) {
  return databases::NewFromRecord("mssql", SQLServerDialect(), Connect, sourceName, maxBatchSize, maxEventSize,
                                  std::move(checkpointer), std::move(fields), record, std::move(logger),
                                  std::move(judgedFiles), std::move(keyRuns));
}

}  // namespace pivra::mssqldb
