// Turns a push-style source, which hands over each batch as soon as it has
// one, into a pull-style LogSource that the queue's scheduler can pace.
//
// The adapter keeps what the source pushes in a pending list, announces it
// to the scheduler and hands it over, whole and in arrival order, when asked,
// never more than the request's budget. While it holds 16 MiB or more it
// takes no further batch, so the source's receivers wait: that is the
// back-pressure on the source. Every receiver the factory makes is a stream
// of its own, named "0", "1", "2", ... in the order of the factory's calls.
//
// Threads: Run starts two tasks and joins them before it returns: one runs
// the source's Run, the other (the pump) owns the pending list and is the
// only caller of DataAvailable and Submit. Produce is called from the
// scheduler's loop and never waits. Receivers may be called from any number
// of the source's threads; the factory from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "x/error.h"

namespace pivra::adapter {

// The push contract: Run reads until ctx ends or the source fails, handing
// every batch to a receiver made by `newReceiver`, and calls receivers only
// while it runs.
class LegacyLogSource {
 public:
  virtual ~LegacyLogSource() = default;
  virtual Error Run(const rt::Context& ctx, const interfaces::BatchReceiverFactory& newReceiver) = 0;
};

// `maxBatchSize` is the MaxBatchSize of the limits the source was given: a
// pending batch larger than a request of that size is handed over on its own
// rather than never. Run may be called once.
std::shared_ptr<interfaces::LogSource> NewLogSourceAdapter(std::shared_ptr<LegacyLogSource> source,
                                                           int64_t maxBatchSize, pivralog::Logger logger);

}  // namespace pivra::adapter
