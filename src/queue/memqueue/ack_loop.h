// The memory queue's acknowledgement loop: calls the producers' callbacks
// once consumers have acknowledged their units, in publish order.
//
// Units arrive in hand-out order. Only the oldest one is waited for: a unit
// acknowledged early waits until every earlier unit is acknowledged too,
// then all that are ready are handled in one pass, which calls each
// producer's newest callback among them once (acknowledgements are
// cumulative, so that covers its earlier batches).
//
// Thread-safety: run is the body of one task; callbacks run on it, one
// after another. Units of a queue that ended unacknowledged are never
// called back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "pivralog/logger.h"
#include "queue/domain/ack.h"
#include "queue/memqueue/batching.h"
#include "rt/context.h"
#include "x/error.h"

namespace pivra::memqueue {

class ackLoop {
 public:
  ackLoop(EventBatchingLoop& source, std::shared_ptr<queue::AckSignal> signal, pivralog::Logger logger)
      : source_(source), signal_(std::move(signal)), log_(std::move(logger)) {}

  // Runs until ctx ends; never fails.
  Error run(const rt::Context& ctx);

  // Waits until the loop has handled every unit acknowledged before the
  // call (those behind a unit still unacknowledged excepted: they wait for
  // it), or until ctx or the loop has ended. From any thread.
  void WaitIdle(const rt::Context& ctx);

 private:
  void handleCollectedAcks(std::vector<std::shared_ptr<queue::AckInfo>>& collected);
  // The loop found nothing to do after seeing request `asked`.
  void idle(uint64_t asked);
  uint64_t asked();

  EventBatchingLoop& source_;
  const std::shared_ptr<queue::AckSignal> signal_;
  const pivralog::Logger log_;
  std::deque<std::shared_ptr<queue::AckInfo>> units_;  // hand-out order
  int64_t pendingAckCount_ = 0;                         // events in units_, for the log
  std::unordered_set<const void*> met_;                 // producers called back in this pass

  // WaitIdle's requests, numbered; the loop answers each once it has looked
  // at its units after the request and found nothing more to handle.
  std::mutex idleMu_;
  std::condition_variable_any idleCv_;
  uint64_t idleAsked_ = 0;  // guarded by idleMu_
  uint64_t idleSeen_ = 0;   // guarded by idleMu_
  bool ended_ = false;      // guarded by idleMu_
};

}  // namespace pivra::memqueue
