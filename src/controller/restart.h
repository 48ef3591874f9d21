// Restarting pipelines: keeps the one pipeline of a source running for the
// life of a pipeline generation.
//
// Whenever the pipeline ends, for whatever reason, a new one is made and
// submitted 60 seconds later (on the clock the generation's context carries),
// so a source that keeps failing is retried at a calm pace. Every source type
// but file uses it; file sources restart their pipelines themselves.
//
// A maker that fails at a restart is logged and called again after another
// delay: the source fails alone, and the rest of the generation runs on.
//
// Threads: SetupRestartingPipeline is called by the set-up code; the restart
// task runs in the given task group and ends, without an error, with the
// generation's context or the group's. It never runs two pipelines of its
// source at once.
#pragma once

#include <chrono>
#include <expected>
#include <functional>

#include "controller/pipeline.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "rt/task_group.h"
#include "x/error.h"

namespace pivra::controller {

inline constexpr std::chrono::seconds kRestartDelay{60};

// The error line of a source that could not be made (it is tried again after
// kRestartDelay); the logger names the source.
void LogSourceStartFailed(const pivralog::Logger& logger, const Error& err);

// Makes a fresh pipeline (with a new source object) on every call.
using PipelineMaker = std::function<std::expected<Pipeline, Error>()>;

// Makes the first pipeline and starts the restart task in `group`, which
// submits it and every later one to `submitter`. Fails, having started
// nothing, only when that first call of the maker fails. `submitter` must
// outlive the task.
Error SetupRestartingPipeline(const rt::Context& ctx, PipelineSubmitter& submitter, rt::TaskGroup& group,
                              PipelineMaker maker, pivralog::Logger logger);

}  // namespace pivra::controller
