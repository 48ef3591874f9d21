#include "controller/source_factories.h"

#include <map>

#include "controller/cmd_setup.h"
#include "controller/database_setup.h"
#include "controller/file_source.h"
#include "controller/journald_setup.h"
#include "controller/internal_setup.h"
#include "controller/syslog_setup.h"
#include "x/gofmt.h"

namespace pivra::controller {

namespace {

// The row of a source type whose set-up is not part of this build: the
// configuration may name it, the generation then refuses to start.
template <class R>
sourceFactoryFunc notAvailable() {
  return sourceFactoryTypeAssert<R>(
      [](const rt::Context&, rt::TaskGroup&, PipelineController&, const std::shared_ptr<loopback::Manager>&, R,
         const std::string&, std::shared_ptr<const PipelineBuilder>, domain::FieldsPtr, domain::UpstreamLimits,
         pivralog::Logger) -> Error {
        return Errorf("source type {} is not available in this build yet", x::Quote(R::kType));
      });
}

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
      {"oracle", notAvailable<config::SourceOracle>()},
      {"mssql", notAvailable<config::SourceSQLServer>()},
  };
  return table;
}

}  // namespace

sourceFactoryFunc lookupSourceFactory(std::string_view type) {
  const auto& table = sourceFactories();
  auto it = table.find(type);
  return it == table.end() ? sourceFactoryFunc() : it->second;
}

}  // namespace pivra::controller
