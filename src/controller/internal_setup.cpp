/*
 * Connects both ends of a loopback to the controller: a pipeline that reads a ring, and a factory
 * row that makes the sink. The two meet in the loopback manager, which the source side captures in
 * its maker and the sink side receives through the factory options. The maker runs once per start,
 * so no reader is carried over from an ended run.
 */
#include "controller/internal_setup.h"

#include <utility>

#include "controller/controller.h"
#include "controller/factories.h"
#include "controller/hand_over.h"
#include "controller/restart.h"
#include "sinks/loopback/loopback.h"
#include "sources/adapter/adapter.h"
#include "sources/internalreader/internalreader.h"

namespace pivra::controller {

Error setupInternalReaderPipeline(const rt::Context& ctx, rt::TaskGroup& group, PipelineController& controller,
                                  const std::shared_ptr<loopback::Manager>& loopbackManager,
                                  config::SourceInternal record, const std::string& /*sourceName*/,
                                  std::shared_ptr<const PipelineBuilder> builder, domain::FieldsPtr /*fields*/,
                                  domain::UpstreamLimits limits, pivralog::Logger logger) {
  // The events keep the fields of the pipeline that wrote them to the ring:
  // this source's base fields are not added.
  PipelineMaker maker = [=, gate = ctx.Value(kRequestGateKey)]() -> std::expected<Pipeline, Error> {
    // Gets the same account that makeHandOverPipeline counts into, so both report losses in one
    // place.
    auto source = internalreader::NewSource(loopbackManager, limits, record, logger, builder->Undelivered());
    if (!source) return std::unexpected(source.error());
    // With true, the closing gate does not stop the reading, and the hold is taken as a ring
    // reader.
    return makeHandOverPipeline(*builder, std::move(*source), gate, limits.MaxBatchSize, logger, true);
  };
  // The maker took its copy of the gate from ctx above, as the context passed on here no longer
  // has it.
  return SetupRestartingPipeline(withoutGate(ctx), controller, group, std::move(maker), logger);
}

void RegisterLoopbackSinkFactory() {
  RegisterSinkFactory(std::string(config::SinkLoopback::kType),
                      [](const rt::Context&, const std::string& name, const config::Sink&,
                         const SinkFactoryOptions& options) -> SinkManagerResult {
                        // The row captures nothing: the manager comes with each call's options, so
                        // one registration serves every generation.
                        auto sink = loopbacksink::NewSink(name, options.loopback, options.logger);
                        if (!sink) return std::unexpected(sink.error());
                        return std::move(*sink);
                      });
}

}  // namespace pivra::controller
