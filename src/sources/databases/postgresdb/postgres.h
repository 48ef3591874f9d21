// The PostgreSQL dialect: query text ("..." quoting, $1, $2 ... markers,
// " LIMIT {{LIMIT}}") and connections through libpq, always over TLS with the
// server's certificate verified against its host name (sslmode
// "verify-full"), TLS 1.2 at least. Connection settings go to libpq as
// keyword arrays, never as one string. Log-in and queries run without
// blocking, so the end of the context stops them (a query under way is
// cancelled on the server).
//
// Thread-safety: New and Connect from any thread; a connection belongs to
// the source's task.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/config/records.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "sources/databases/db.h"
#include "sources/databases/query.h"

namespace pivra::databases {
class KeyRunAccount;
}  // namespace pivra::databases

namespace pivra::postgresdb {

using databases::ConnectionSettings;

// Reads the TLS material and makes the handle; connects nothing.
std::expected<std::shared_ptr<databases::DB>, Error> Connect(const ConnectionSettings& settings);

databases::Dialect PostgreSQLDialect();

std::expected<std::shared_ptr<interfaces::LogSource>, Error> New(
    const std::string& sourceName, int64_t maxBatchSize, int64_t maxEventSize,
    std::shared_ptr<interfaces::Checkpointer> checkpointer, domain::FieldsPtr fields, config::SourcePostgres record,
    pivralog::Logger logger, std::shared_ptr<const rt::JudgedFiles> judgedFiles,
    std::shared_ptr<databases::KeyRunAccount> keyRuns = nullptr);

}  // namespace pivra::postgresdb
