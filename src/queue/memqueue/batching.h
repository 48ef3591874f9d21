// The batching side of the memory queue: the buffer being filled, the flush
// list of full buffers waiting for consumers, pausing, dropping and the
// flush timer.
//
// There is no thread behind it. Producers, consumers and the flush timer
// step one state machine under one mutex: Publish inserts (waiting while the
// queue is paused), Get hands out the oldest buffer (waiting while there is
// none), the timer flushes a buffer that waited long enough. Batches released
// by a drop are destroyed after the mutex is let go.
//
// Thread-safety: every public method may be called from any thread.
// Shutdown must not be called from the flush timer's function.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/batches.h"
#include "domain/event.h"
#include "pivralog/logger.h"
#include "queue/domain/ack.h"
#include "queue/domain/batch.h"
#include "queue/domain/freespace.h"
#include "queue/domain/metrics.h"
#include "rt/clock.h"
#include "rt/context.h"

namespace pivra::memqueue {

struct batchBuffer {
  int64_t eventCount = 0;
  int64_t byteCount = 0;  // BatchSize of batches
  std::vector<domain::EventBatchPtr> batches;       // publish order
  std::vector<queue::ProducerInfo> producerInfos;   // publish order, callbacks only
  std::vector<std::shared_ptr<const void>> producers;  // keeps the IDs above allocated
};

// Full buffers, oldest first, with their summed counts.
struct batchBufferList {
  std::deque<batchBuffer> buffers;
  int64_t eventCount = 0;
  int64_t byteCount = 0;
};

struct BatchingConfig {
  int64_t maxBytesPerGetRequest = 0;  // flush a buffer at this size; 0: never by size
  int64_t maxMemLimit = 0;            // the queue's size in bytes
  rt::Duration flushInterval{};       // longest wait of a buffer's first batch
  std::string fullAction;             // "pause" or "deleteOldest"
};

// The fill warning comes at most this often, with the crossings since the
// line before, unless the fill crosses a higher threshold than that line's.
inline constexpr rt::Duration kFillWarnEvery = std::chrono::seconds(10);

class EventBatchingLoop {
 public:
  EventBatchingLoop(BatchingConfig cfg, std::shared_ptr<rt::Clock> clock,
                    std::shared_ptr<queue::QueueMetrics> metrics, pivralog::Logger logger,
                    std::shared_ptr<queue::AckSignal> ackSignal);
  ~EventBatchingLoop();
  EventBatchingLoop(const EventBatchingLoop&) = delete;
  EventBatchingLoop& operator=(const EventBatchingLoop&) = delete;

  // Takes the batch, waiting while the queue is paused. `producer` is the
  // publishing producer's identity token; it is only kept when `ack` is set.
  // False (batch released) when ctx or the queue has ended.
  bool Publish(const rt::Context& ctx, domain::EventBatchPtr batch, domain::AckFunc ack,
               const std::shared_ptr<const void>& producer);
  // The oldest full buffer, waiting while there is none; null when ctx or
  // the queue has ended. A unit with callbacks is queued for the
  // acknowledgement loop before it is returned.
  std::unique_ptr<queue::Batch> Get(const rt::Context& ctx);

  // Flushes the buffer being filled, and every later insert at once; then
  // waits until consumers took everything, or ctx or the queue ends. True
  // once nothing is held.
  bool Drain(const rt::Context& ctx);

  // Bytes held after the last step.
  int64_t Held() const { return enqueuedBytes_.load(std::memory_order_relaxed); }
  // Bytes of the units handed to consumers and not yet acknowledged (nor
  // dropped unacknowledged): the sink workers still hold them in memory.
  int64_t Taken() const { return taken_->load(std::memory_order_relaxed); }
  // Units handed out since the previous call, in hand-out order.
  std::vector<std::shared_ptr<queue::AckInfo>> TakePendingAcks();
  // Calls `wake` whenever Taken drops, for as long as the handle lives (see
  // interfaces::Queue::OnFreespace).
  std::shared_ptr<void> OnFreespace(std::function<void()> wake);

  // Ends the queue: waiting and later calls of Publish and Get return at
  // once, the batches still held are released without their callbacks, and
  // the flush timer is gone (a running timer function has returned) when
  // this returns. Further calls do nothing.
  void Shutdown();

 private:
  using garbage = std::vector<batchBuffer>;  // released once the lock is let go

  void handleInsert(domain::EventBatchPtr batch, int64_t size, int64_t count, domain::AckFunc ack,
                    const std::shared_ptr<const void>& producer, garbage& dropped);
  void flushAndGetNewBuffer(garbage& dropped);
  void deleteOldestFromFlushList(garbage& dropped);
  batchBuffer popOldestFromFlushList();
  std::unique_ptr<queue::Batch> handleConsumer(bool& handedAck);
  void warnFill(int64_t before, int64_t after);
  void onFlushTimer();
  void startTimerLocked();
  void stopTimerLocked();
  int64_t heldLocked() const { return flushList_.byteCount + buf_.byteCount; }
  int64_t heldEventsLocked() const { return flushList_.eventCount + buf_.eventCount; }
  void storeHeldLocked();

  const BatchingConfig cfg_;
  const bool pauseOnFull_;
  const bool deleteOldest_;
  const std::shared_ptr<rt::Clock> clock_;
  const std::shared_ptr<queue::QueueMetrics> metrics_;
  const pivralog::Logger log_;
  const std::shared_ptr<queue::AckSignal> ackSignal_;

  std::atomic<int64_t> enqueuedBytes_{0};
  // Shared with the units handed out, which may outlive the loop.
  const std::shared_ptr<std::atomic<int64_t>> taken_ = std::make_shared<std::atomic<int64_t>>(0);
  const std::shared_ptr<queue::FreespaceListeners> freed_ = std::make_shared<queue::FreespaceListeners>();

  std::mutex mu_;
  std::condition_variable_any publishCv_;  // paused_ cleared or stopped_
  std::condition_variable_any getCv_;      // a buffer was flushed or stopped_
  std::condition_variable_any emptyCv_;    // the flush list emptied or stopped_
  batchBuffer buf_;                        // guarded by mu_
  batchBufferList flushList_;              // guarded by mu_
  // The fill warning, at most one line per kFillWarnEvery: when the last
  // went out, at which threshold, and the crossings since (guarded by mu_).
  std::optional<rt::Time> fillWarned_;
  double fillWarnedAt_ = 0;
  int64_t fillCrossings_ = 0;
  std::vector<std::shared_ptr<queue::AckInfo>> pendingAck_;  // guarded by mu_
  bool paused_ = false;                    // guarded by mu_
  bool stopped_ = false;                   // guarded by mu_
  bool draining_ = false;                  // guarded by mu_: inserts are flushed at once
  // The flush timer, armed by a buffer's first batch. A stop that comes too
  // late (the timer already fired and its function waits for mu_) is counted
  // in staleFires_, and that call then does nothing.
  bool timerRunning_ = false;              // guarded by mu_
  int staleFires_ = 0;                     // guarded by mu_
  std::unique_ptr<rt::Timer> timer_;       // set up in the constructor; gone after Shutdown
};

}  // namespace pivra::memqueue
