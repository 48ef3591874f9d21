// The two ends of a loopback: the set-up of internal sources ("internal"),
// each of which reads the ring of a loopback sink of its own generation, and
// the sink factory row of type "loopback", which gives every loopback sink
// its ring in the generation's loopback manager.
//
// Threads: the set-up runs on the pipeline set-up's task, its creating
// function there and later on the source's restart task;
// RegisterLoopbackSinkFactory while the program starts (tests call it too).
#pragma once

#include <memory>
#include <string>

#include "controller/source_factories.h"

namespace pivra::controller {

// Every start of the pipeline (the first, and each restart 60 s after the
// previous one ended) takes a new reader of the ring named by `from`, placed
// at the ring's current write position. "sink not registered" when no
// loopback sink of that name is part of the generation.
Error setupInternalReaderPipeline(const rt::Context& ctx, rt::TaskGroup& group, PipelineController& controller,
                                  const std::shared_ptr<loopback::Manager>& loopbackManager,
                                  config::SourceInternal record, const std::string& sourceName,
                                  std::shared_ptr<const PipelineBuilder> builder, domain::FieldsPtr fields,
                                  domain::UpstreamLimits limits, pivralog::Logger logger);

// Registers the sink factory row "loopback".
void RegisterLoopbackSinkFactory();

}  // namespace pivra::controller
