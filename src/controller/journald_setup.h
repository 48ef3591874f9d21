// The set-up of journal sources ("journald"): every start of the source (the
// first and each restart) builds a new journal reader, which opens the
// journal again and resumes after the stored cursor. A journal that cannot
// be opened at the first start fails the generation's set-up.
//
// Threads: called by the pipeline set-up's task.
#pragma once

#include <memory>
#include <string>

#include "controller/source_factories.h"

namespace pivra::controller {

Error setupJournaldPipeline(const rt::Context& ctx, rt::TaskGroup& group, PipelineController& controller,
                            const std::shared_ptr<loopback::Manager>& loopbackManager, config::SourceJournald record,
                            const std::string& sourceName, std::shared_ptr<const PipelineBuilder> builder,
                            domain::FieldsPtr fields, domain::UpstreamLimits limits, pivralog::Logger logger);

}  // namespace pivra::controller
