// Push sources across the end of their generation: syslog, command and
// internal sources read on their own, and what they read has no position to
// be read again from. Once the generation's gate closes such a source stops
// reading, but what it had read before still goes to its queue:
//   - its receivers answer to the source's context, not to the reading one,
//     so the batches on their way are taken until the generation's own end;
//   - its pipeline carries no gate (the controller would drop the
//     scheduler's requests to it), so the adapter keeps handing over;
//   - its pipeline holds the gate from when it is made, so the generation's
//     end waits (within its grace) until it has run, the adapter has handed
//     over everything and a disk queue has stored it; the workers of a
//     memory queue deliver it meanwhile.
// A stream source's open connections outlive its reading (see
// syslog::kConnectionsEndKey): the hold covers their end too. An internal
// source is the exception: it reads on after the gate closes, until its
// ring ends (once the loopback sink has written what the sources feeding it
// handed over), and holds the gate as a ring reader.
//
// What such a source read and did not get to its queue (refused by a
// receiver that had ended, or left with the adapter) is counted in the
// builder's account, as the scheduler counts what the queue did not take.
//
// Threads: called by the set-up code and the makers of restarting
// pipelines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "controller/generation.h"
#include "controller/pipeline.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "sources/adapter/adapter.h"

namespace pivra::controller {

// The pipeline of one run of a push source, behind the adapter, handing over
// what it read as above. Without a gate (no generation), a plain adapted
// pipeline. `readsRing`: the source is an internal one.
Pipeline makeHandOverPipeline(const PipelineBuilder& builder, std::shared_ptr<adapter::LegacyLogSource> source,
                              const std::shared_ptr<RequestGate>& gate, int64_t maxBatchSize,
                              const pivralog::Logger& logger, bool readsRing = false);

// The set-up's context without the generation's gate: such pipelines are
// submitted under it.
rt::Context withoutGate(const rt::Context& ctx);

}  // namespace pivra::controller
