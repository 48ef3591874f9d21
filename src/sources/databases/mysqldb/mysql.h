// The MySQL/MariaDB dialect: query text (`...` quoting, ? markers,
// " LIMIT {{LIMIT}}") and connections through libmariadb, always over TCP
// and TLS (TLS required, the server's certificate verified against its host
// name), TLS 1.2 at least. Log-in and queries run through the library's
// non-blocking calls, so the end of the context stops them (the connection
// is dropped).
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

namespace pivra::mysqldb {

using databases::ConnectionSettings;

// Reads the TLS material and makes the handle; connects nothing.
std::expected<std::shared_ptr<databases::DB>, Error> Connect(const ConnectionSettings& settings);

databases::Dialect MySQLDialect();

std::expected<std::shared_ptr<interfaces::LogSource>, Error> New(
    const std::string& sourceName, int64_t maxBatchSize, int64_t maxEventSize,
    std::shared_ptr<interfaces::Checkpointer> checkpointer, domain::FieldsPtr fields, config::SourceMySQL record,
    pivralog::Logger logger, std::shared_ptr<const rt::JudgedFiles> judgedFiles,
    std::shared_ptr<databases::KeyRunAccount> keyRuns = nullptr);

}  // namespace pivra::mysqldb
