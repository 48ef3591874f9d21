// The scheduler of one queue: decides which of the queue's sources may hand
// over data next, and how much, so that the bytes asked for never exceed the
// room the queue has.
//
// Sources announce the bytes they hold (LogSourceNotifier::DataAvailable);
// the scheduler asks the least recently served one for the smaller of its
// bytes and the queue's MaxBatchSize (LogSource::Produce), but only while
// the queue's free space less the bytes already asked for covers it (always,
// when the queue discards on full). A request that does not fit ends the
// pass: the sources behind it wait for the next one. A pass runs after every
// message, whenever the queue says its free space grew on its own (its
// workers acknowledged what they took; a burst of those wakes it once), and
// once a second on the context's clock, so room freed in the queue is used
// even when no source speaks.
//
// Threads: the scheduler runs one loop thread of its own, which owns all
// scheduling state and is the only caller of Produce, GetFreespace, Limits
// and ID. The loop ends when the last pipeline is done or the context ends;
// the thread is then joined by that last Done, or else by the scheduler's
// destructor (which also stops a loop that is still running). NewPipeline
// and Done come from the controller's loop; DataAvailable and Submit from
// the sources' tasks. No call waits for the loop except Done; none blocks
// once the loop has ended.
#pragma once

#include <memory>

#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "rt/context.h"

namespace pivra::schedulerone {

// Starts the loop of a scheduler for `queue`; it runs until its last
// pipeline is done or ctx ends. DiscardsOnFull of the queue is read once, here.
std::shared_ptr<interfaces::Scheduler> NewScheduler(const rt::Context& ctx, std::shared_ptr<interfaces::Queue> queue,
                                                    pivralog::Logger logger);

}  // namespace pivra::schedulerone
