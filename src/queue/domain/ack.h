// The acknowledgement unit of a memory-queue batch.
//
// When a consumer takes a buffer, the queue makes one AckInfo for it (when
// at least one of its batches came with a callback) and hands it to the
// queue's acknowledgement loop. The consumer's ACK marks the unit
// acknowledged and rings the loop's AckSignal; the loop waits only for the
// oldest unit, so callbacks run in publish order.
//
// Units are never pooled or reused: a unit is acknowledged at most once, and
// a late second ACK of a unit can only find that unit's own flag already
// set, never another unit's.
//
// Thread-safety: Acknowledge and Acknowledged from any thread. ProducerInfos
// and Producers belong to the queue's batching side until the unit is handed
// over, then to the acknowledgement loop alone. AckSignal: Notify from any
// thread, Wait from the one loop that owns it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <stop_token>
#include <vector>

#include "domain/batches.h"

namespace pivra::queue {

using domain::AckFunc;

// The callback of one published batch and the producer it came through
// (producers are told apart by identity).
struct ProducerInfo {
  AckFunc AckCallback;
  const void* ProducerID = nullptr;
};

// The doorbell of an acknowledgement loop: rung whenever there may be
// something new for it (a unit acknowledged, units handed over).
class AckSignal {
 public:
  void Notify();
  // Waits until Notify was called since the previous Wait returned (true),
  // or until `stop` is requested without such a ring (false). The caller
  // re-checks its state after every return, so no ring is ever lost.
  bool Wait(std::stop_token stop, std::source_location loc = std::source_location::current());

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool rung_ = false;  // guarded by mu_
};

class AckInfo {
 public:
  AckInfo(std::vector<ProducerInfo> infos, int64_t eventCount, std::shared_ptr<AckSignal> signal)
      : ProducerInfos(std::move(infos)), EventCount(eventCount), signal_(std::move(signal)) {}
  AckInfo(const AckInfo&) = delete;
  AckInfo& operator=(const AckInfo&) = delete;

  // Every batch's callback info, in publish order.
  std::vector<ProducerInfo> ProducerInfos;
  // Keeps each producer named in ProducerInfos alive until the unit is
  // handled, so no new producer can take its address (and so its identity)
  // in the meantime.
  std::vector<std::shared_ptr<const void>> Producers;
  // Events in the unit.
  int64_t EventCount = 0;

  // Marks the unit acknowledged and rings the loop. Only the first call
  // does anything.
  void Acknowledge();
  bool Acknowledged() const { return acked_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> acked_{false};
  const std::shared_ptr<AckSignal> signal_;
};

}  // namespace pivra::queue
