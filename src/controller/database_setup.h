// The set-up of the SQL polling sources ("postgres", "mysql", "oracle",
// "mssql"): every start of the source (the first and each restart) builds a
// new source from the copied record, which reads the TLS material again and
// resumes from the stored checkpoint.
//
// Threads: called by the pipeline set-up's task.
#pragma once

#include <memory>
#include <string>

#include "controller/source_factories.h"

namespace pivra::controller {

Error setupPostgresPipeline(const rt::Context& ctx, rt::TaskGroup& group, PipelineController& controller,
                            const std::shared_ptr<loopback::Manager>& loopbackManager, config::SourcePostgres record,
                            const std::string& sourceName, std::shared_ptr<const PipelineBuilder> builder,
                            domain::FieldsPtr fields, domain::UpstreamLimits limits, pivralog::Logger logger);

Error setupMySQLPipeline(const rt::Context& ctx, rt::TaskGroup& group, PipelineController& controller,
                         const std::shared_ptr<loopback::Manager>& loopbackManager, config::SourceMySQL record,
                         const std::string& sourceName, std::shared_ptr<const PipelineBuilder> builder,
                         domain::FieldsPtr fields, domain::UpstreamLimits limits, pivralog::Logger logger);

// The client library is loaded when the source connects: without it the
// set-up succeeds and only this pipeline fails (and restarts).
Error setupOraclePipeline(const rt::Context& ctx, rt::TaskGroup& group, PipelineController& controller,
                          const std::shared_ptr<loopback::Manager>& loopbackManager, config::SourceOracle record,
                          const std::string& sourceName, std::shared_ptr<const PipelineBuilder> builder,
                          domain::FieldsPtr fields, domain::UpstreamLimits limits, pivralog::Logger logger);

Error setupSQLServerPipeline(const rt::Context& ctx, rt::TaskGroup& group, PipelineController& controller,
                             const std::shared_ptr<loopback::Manager>& loopbackManager, config::SourceSQLServer record,
                             const std::string& sourceName, std::shared_ptr<const PipelineBuilder> builder,
                             domain::FieldsPtr fields, domain::UpstreamLimits limits, pivralog::Logger logger);

}  // namespace pivra::controller
