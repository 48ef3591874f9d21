/*
 * Sets up a journal source as a restarting pipeline. The set-up checks for the checkpointer once,
 * then packs the record, limits and fields into a maker that builds reader, adapter and pipeline
 * anew for each start. An error from the reader is returned as the maker's error, and no pipeline
 * is made.
 */
#include "controller/journald_setup.h"

#include <utility>

#include "controller/controller.h"
#include "controller/restart.h"
#include "sources/adapter/adapter.h"
#include "sources/journald/journal.h"

namespace pivra::controller {

Error setupJournaldPipeline(const rt::Context& ctx, rt::TaskGroup& group, PipelineController& controller,
                            const std::shared_ptr<loopback::Manager>& /*loopbackManager*/,
                            config::SourceJournald record, const std::string& sourceName,
                            std::shared_ptr<const PipelineBuilder> builder, domain::FieldsPtr fields,
                            domain::UpstreamLimits limits, pivralog::Logger logger) {
  auto checkpointer = controller.Checkpointer();
  if (!checkpointer) return Error::New("journal sources need the state database's checkpointer");
  // Captures by value, since restarts call the maker after this function has returned.
  PipelineMaker maker = [=]() -> std::expected<Pipeline, Error> {
    auto source = journald::NewJournalLog(journald::Config{
        .bootSource = record.currentBootOnly ? std::make_shared<journald::BootSourceCurrent>() : nullptr,
        .directory = record.directory.OrZero(),
        .includeUnits = record.includeUnits.OrZero(),
        .sourceName = sourceName,
        .excludeUnits = record.excludeUnits.OrZero(),
        .checkpointer = checkpointer,
        .fields = fields,
        .limits = limits,
        .logger = logger,
    });
    if (!source) return std::unexpected(source.error());
    // The directory becomes the pipeline's identifier and so part of its key; unset, it is empty
    // and the key prints as "type:name".
    return builder->Create(adapter::NewLogSourceAdapter(std::move(*source), limits.MaxBatchSize, logger),
                           record.directory.OrZero());
  };
  // ctx keeps its gate here, unlike for internal sources, which go through the hand-over.
  return SetupRestartingPipeline(ctx, controller, group, std::move(maker), logger);
}

}  // namespace pivra::controller
