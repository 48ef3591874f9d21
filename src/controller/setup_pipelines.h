// The pure parts of a pipeline generation's set-up (PipelineController::
// SetupPipelines): the limits of a sink, the limits of a loopback sink's
// shared queue, the base fields of a source, and under whom a queue counts
// what it sends again.
//
// Thread-safety: pure functions, from any thread; getMinimumLimitsForLoopbackSink
// only logs.
#pragma once

#include <map>
#include <string>

#include "controller/sink_workers.h"
#include "domain/config/records.h"
#include "domain/event.h"
#include "domain/fields.h"
#include "pivralog/logger.h"

namespace pivra::controller {

// The defaults of the sink's kind, each replaced by the sink's explicitly
// configured value, whatever that is.
domain::UpstreamLimits getSinkUpstreamLimits(const config::Sink& sink);

// The settings' limits merged with the explicit limits of every sink that an
// internal source reading `loopbackSinkName` writes to; logs "Reducing limits
// for shared queue" (with the settings' values) when that lowers them.
domain::UpstreamLimits getMinimumLimitsForLoopbackSink(const domain::UpstreamLimits& settingsLimits,
                                                       const std::string& loopbackSinkName,
                                                       const std::map<std::string, config::Sink>& sinks,
                                                       const std::map<std::string, config::Source>& sources,
                                                       const pivralog::Logger& logger);

// The node every event of the source points to: "@collect.source_name" and
// "@collect.source_type", then the internal "parser" pair when the source
// sets one, in front of `hostFields`.
domain::FieldsPtr createBaseFields(const std::string& sourceName, const config::Source& source,
                                   domain::FieldsPtr hostFields);

// Under whom what the queue of `sinkName` sends again counts, by the source
// that its events name (the one that first read them): each source that
// publishes into the queue for its own events, and for events that reach it
// through loopback rings, the internal source that publishes them here.
// Should two internal sources read one ring into this queue, its events
// count under the first of them by name.
std::map<SourceID, SourceID> SentAgainUnder(const std::map<std::string, config::Source>& sources,
                                            const std::string& sinkName);

}  // namespace pivra::controller
