/*
 * Turns a Postgres, MySQL, Oracle or SQL Server record into a pipeline that can be built anew for
 * each run. The four entry points differ only in record type and source constructor; they hand
 * both to one template, which packs what a run needs into a maker and gives that to
 * SetupRestartingPipeline. Objects made outside the maker, such as the key account, are shared by
 * the runs of one generation, while the source and its pipeline are made afresh by each call of
 * the maker.
 */
#include "controller/database_setup.h"

#include <utility>

#include "controller/controller.h"
#include "controller/restart.h"
#include "rt/judged_files.h"
#include "sources/databases/mssqldb/sqlserver.h"
#include "sources/databases/mysqldb/mysql.h"
#include "sources/databases/oracledb/oracle.h"
#include "sources/databases/postgresdb/postgres.h"
#include "sources/databases/source.h"

namespace pivra::controller {

namespace {

// Both template parameters are deduced, so a further database fits if its constructor takes the
// nine arguments in the order the maker passes them and returns an expected whose value is the
// source.
template <class R, class NewFunc>
Error setupDatabasePipeline(NewFunc newSource, const rt::Context& ctx, rt::TaskGroup& group,
                            PipelineController& controller, R record, const std::string& sourceName,
                            std::shared_ptr<const PipelineBuilder> builder, domain::FieldsPtr fields,
                            domain::UpstreamLimits limits, pivralog::Logger logger) {
  // Fetched before the maker is written: the maker captures by value, and the controller cannot be
  // copied into it.
  auto checkpointer = controller.Checkpointer();
  // Each restart too loads the CA, certificate and key files as the reload
  // judged them.
  std::shared_ptr<const rt::JudgedFiles> judged = ctx.Value(rt::kJudgedFilesKey);
  // What the generation's runs of the source handed on of a key they had
  // not finished: the next run reads it again.
  auto keyRuns = std::make_shared<databases::KeyRunAccount>(builder->Undelivered());
  // Capturing by value copies even sourceName, which is a reference here, so the maker can outlive
  // this call. The lambda is not mutable, so its captured record is const and a run cannot alter
  // the settings for the next one.
  PipelineMaker maker = [=]() -> std::expected<Pipeline, Error> {
    auto source = newSource(sourceName, limits.MaxBatchSize, limits.MaxEventSize, checkpointer, fields, record, logger,
                            judged, keyRuns);
    // A failed constructor ends this attempt before any pipeline is created; the maker keeps
    // nothing of it, so another call starts again from the same captured values.
    if (!source) return std::unexpected(source.error());
    return builder->Create(std::move(*source), "");
  };
  return SetupRestartingPipeline(ctx, controller, group, std::move(maker), logger);
}

}  // namespace

// The loopback manager stays unnamed because nothing here uses it; apart from the record type, the
// four set-up functions share one parameter list.
Error setupPostgresPipeline(const rt::Context& ctx, rt::TaskGroup& group, PipelineController& controller,
                            const std::shared_ptr<loopback::Manager>& /*loopbackManager*/,
                            config::SourcePostgres record, const std::string& sourceName,
                            std::shared_ptr<const PipelineBuilder> builder, domain::FieldsPtr fields,
                            domain::UpstreamLimits limits, pivralog::Logger logger) {
  return setupDatabasePipeline(postgresdb::New, ctx, group, controller, std::move(record), sourceName,
                               std::move(builder), std::move(fields), limits, std::move(logger));
}

Error setupMySQLPipeline(const rt::Context& ctx, rt::TaskGroup& group, PipelineController& controller,
                         const std::shared_ptr<loopback::Manager>& /*loopbackManager*/, config::SourceMySQL record,
                         const std::string& sourceName, std::shared_ptr<const PipelineBuilder> builder,
                         domain::FieldsPtr fields, domain::UpstreamLimits limits, pivralog::Logger logger) {
  return setupDatabasePipeline(mysqldb::New, ctx, group, controller, std::move(record), sourceName,
                               std::move(builder), std::move(fields), limits, std::move(logger));
}

Error setupOraclePipeline(const rt::Context& ctx, rt::TaskGroup& group, PipelineController& controller,
                          const std::shared_ptr<loopback::Manager>& /*loopbackManager*/, config::SourceOracle record,
                          const std::string& sourceName, std::shared_ptr<const PipelineBuilder> builder,
                          domain::FieldsPtr fields, domain::UpstreamLimits limits, pivralog::Logger logger) {
  return setupDatabasePipeline(oracledb::New, ctx, group, controller, std::move(record), sourceName,
                               std::move(builder), std::move(fields), limits, std::move(logger));
}

Error setupSQLServerPipeline(const rt::Context& ctx, rt::TaskGroup& group, PipelineController& controller,
                             const std::shared_ptr<loopback::Manager>& /*loopbackManager*/,
                             config::SourceSQLServer record, const std::string& sourceName,
                             std::shared_ptr<const PipelineBuilder> builder, domain::FieldsPtr fields,
                             domain::UpstreamLimits limits, pivralog::Logger logger) {
  return setupDatabasePipeline(mssqldb::New, ctx, group, controller, std::move(record), sourceName,
                               std::move(builder), std::move(fields), limits, std::move(logger));
}

}  // namespace pivra::controller
