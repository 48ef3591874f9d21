// The Oracle dialect: query text (names in double quotes, a double quote
// inside doubled; ":1, :2, ..." markers numbered per query;
// " FETCH FIRST {{LIMIT}} ROWS ONLY") and connections over TCPS through the
// Oracle client library, which is loaded at run time when a connection is
// first asked for. Without that library every connection fails with an error
// naming the library looked for, so only the source's own pipeline fails
// (and restarts); building the source never needs it.
//
// Building the handle writes the TLS material into a private wallet and
// makes the connect descriptor (descriptor.h); each connection loads the
// library and opens a session over them (session.h).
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
#include "rt/judged_files.h"
#include "sources/databases/db.h"
#include "sources/databases/oracledb/descriptor.h"
#include "sources/databases/query.h"

namespace pivra::databases {
class KeyRunAccount;
}  // namespace pivra::databases

namespace pivra::oracledb {

// The client library's name, as the dynamic loader searches for it.
inline constexpr std::string_view kClientLibrary = "libclntsh.so";

struct ConnectionSettings {
  std::vector<Server> servers;  // in configured order
  std::string user;
  std::string password;
  std::string serviceName;
  std::string database;
  std::vector<std::string> caCert;
  std::vector<std::string> caFile;
  std::optional<std::string> clientCertFile;
  std::optional<std::string> clientKeyFile;
  // The files as the reload's check read them; a file not among them is read.
  std::shared_ptr<const rt::JudgedFiles> judgedFiles;
};

// Checks the TLS material and the ports, writes the wallet and makes the
// connect descriptor (refusing values it cannot carry); loads and connects
// nothing. `library` is the client library its connections load.
std::expected<std::shared_ptr<databases::DB>, Error> Connect(const ConnectionSettings& settings,
                                                             std::string library = std::string(kClientLibrary));

databases::Dialect OracleDialect();

std::expected<std::shared_ptr<interfaces::LogSource>, Error> New(
    const std::string& sourceName, int64_t maxBatchSize, int64_t maxEventSize,
    std::shared_ptr<interfaces::Checkpointer> checkpointer, domain::FieldsPtr fields, config::SourceOracle record,
    pivralog::Logger logger, std::shared_ptr<const rt::JudgedFiles> judgedFiles,
    std::shared_ptr<databases::KeyRunAccount> keyRuns = nullptr);

}  // namespace pivra::oracledb
