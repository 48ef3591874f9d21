// The set-up of command sources ("cmd"): every start of the source (the
// first and each restart) runs a new IntervalCmdSource (mode "scheduled")
// or StreamingCmdSource (mode "streaming") behind the adapter.
//
// Threads: called by the pipeline set-up's task; the maker runs there and
// on the source's restart task, never twice at once.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "controller/source_factories.h"
#include "sources/adapter/adapter.h"

namespace pivra::controller {

// Makes the command source of one start, from the record's program and
// arguments, working directory, environment (expanded by the source at
// every run), mode, interval and output mode; the limits' event size is the
// source's output buffer size. A mode other than "scheduled" and
// "streaming" fails with "cmd mode must be 'streaming' or 'scheduled'".
using cmdSourceMaker = std::function<std::shared_ptr<adapter::LegacyLogSource>()>;
std::expected<cmdSourceMaker, Error> newCmdSourceMaker(const config::SourceCmd& record, domain::FieldsPtr fields,
                                                       domain::UpstreamLimits limits, pivralog::Logger logger);

Error setupExecSourcePipeline(const rt::Context& ctx, rt::TaskGroup& group, PipelineController& controller,
                              const std::shared_ptr<loopback::Manager>& loopbackManager, config::SourceCmd record,
                              const std::string& sourceName, std::shared_ptr<const PipelineBuilder> builder,
                              domain::FieldsPtr fields, domain::UpstreamLimits limits, pivralog::Logger logger);

}  // namespace pivra::controller
