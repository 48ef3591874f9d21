// The SQL Server dialect: query text ([...] quoting, @CHECKPOINT and @LIMIT
// markers, " OFFSET 0 ROWS FETCH NEXT ({{LIMIT}}) ROWS ONLY") and connections
// through unixODBC with the FreeTDS driver over TCP, encryption required
// (a server that cannot encrypt is refused, never read in plain text), the
// server's certificate verified against the configured CA certificates or
// the system's roots and against its host name. The driver takes host, port
// and TLS settings from its configuration file (tdsconf.h), log-in and
// database from the connection string.
//
// The polling query runs through sp_executesql: the text goes in as one
// literal, each distinct parameter name is declared once (BIGINT) and bound
// once through an ODBC "?" marker.
//
// Thread-safety: New and Connect from any thread; a connection belongs to
// the source's task.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>

#include "domain/config/records.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "sources/databases/db.h"
#include "sources/databases/mssqldb/odbc.h"
#include "sources/databases/query.h"

namespace pivra::databases {
class KeyRunAccount;
}  // namespace pivra::databases

namespace pivra::mssqldb {

using databases::ConnectionSettings;

databases::Dialect SQLServerDialect();

// The sp_executesql statement that runs `text` (with @NAME markers) with
// `args` (one per occurrence): the distinct names in order of first
// occurrence, each declared and bound once.
databases::Query ExecuteSQL(const std::string& text, std::span<const databases::QueryArg> args);

// The driver's connection attributes for `settings`; host, port and TLS
// settings come from the driver configuration's `section`.
std::vector<odbc::Attribute> ConnectionAttributes(const ConnectionSettings& settings, const std::string& section);

// Reads the TLS material and makes the handle; connects nothing.
std::expected<std::shared_ptr<databases::DB>, Error> Connect(const ConnectionSettings& settings);

std::expected<std::shared_ptr<interfaces::LogSource>, Error> New(
    const std::string& sourceName, int64_t maxBatchSize, int64_t maxEventSize,
    std::shared_ptr<interfaces::Checkpointer> checkpointer, domain::FieldsPtr fields, config::SourceSQLServer record,
    pivralog::Logger logger, std::shared_ptr<const rt::JudgedFiles> judgedFiles,
    std::shared_ptr<databases::KeyRunAccount> keyRuns = nullptr);

}  // namespace pivra::mssqldb
