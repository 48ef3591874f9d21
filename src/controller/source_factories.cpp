/*
 * Finds the set-up function for a source type by its text key, each one wrapped so that a record
 * of another concrete type is refused with an error before the function runs.
 */
#include "controller/source_factories.h"

#include <map>

#include "controller/cmd_setup.h"
#include "controller/database_setup.h"
#include "controller/file_source.h"
#include "controller/journald_setup.h"
#include "controller/internal_setup.h"
#include "controller/syslog_setup.h"

namespace pivra::controller {

namespace {

// Built inside the function on first use, which the language makes happen once even when several
// threads arrive together.
const std::map<std::string, sourceFactoryFunc, std::less<>>& sourceFactories() {
  static const std::map<std::string, sourceFactoryFunc, std::less<>> table{
      {"file", sourceFactoryTypeAssert<config::SourceFile>(setupFilePipeline)},
      {"syslog", sourceFactoryTypeAssert<config::SourceSyslog>(setupSyslogPipeline)},
      {"syslog_tls", sourceFactoryTypeAssert<config::SourceSyslogTLS>(setupSyslogTLSPipeline)},
      {"cmd", sourceFactoryTypeAssert<config::SourceCmd>(setupExecSourcePipeline)},
      {"journald", sourceFactoryTypeAssert<config::SourceJournald>(setupJournaldPipeline)},
      {"internal", sourceFactoryTypeAssert<config::SourceInternal>(setupInternalReaderPipeline)},
      {"postgres", sourceFactoryTypeAssert<config::SourcePostgres>(setupPostgresPipeline)},
      {"mysql", sourceFactoryTypeAssert<config::SourceMySQL>(setupMySQLPipeline)},
      {"oracle", sourceFactoryTypeAssert<config::SourceOracle>(setupOraclePipeline)},
      {"mssql", sourceFactoryTypeAssert<config::SourceSQLServer>(setupSQLServerPipeline)},
  };
  return table;
}

}  // namespace

sourceFactoryFunc lookupSourceFactory(std::string_view type) {
  const auto& table = sourceFactories();
  // The transparent comparator lets the view be looked up without building a string.
  auto it = table.find(type);
  // Calling an empty std::function throws, so callers must test the result before using it.
  return it == table.end() ? sourceFactoryFunc() : it->second;
}

}  // namespace pivra::controller
