// The memory queue: the default queue of a sink.
//
// Producers (one per stream) publish event batches with acknowledgement
// callbacks; the queue gathers them into buffers of at most the merged
// MaxBatchSize, flushed when full or once the buffer's first batch has
// waited the flush time-out (on the context's clock); sink workers take
// whole buffers through consumers. Once the workers acknowledge the
// buffers, the queue calls the callbacks cumulatively and in publish order,
// each producer once per pass with its newest. When it holds its size it
// either stops accepting publishes until a consumer takes a buffer ("pause")
// or, on the next flush, drops its oldest buffer ("deleteOldest"), whose
// callbacks then ride on the next buffer. Nothing is kept on disk.
//
// The queue ends with the context given to NewQueue, or with Close; either
// way Publish returns false and Get null from then on. Close and the
// destructor stop and join everything the queue started.
//
// Thread-safety: every method from any thread, except that Close and the
// destructor must not run on an acknowledgement callback (the callbacks run
// on the queue's own task, which they join).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "domain/event.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "queue/domain/metrics.h"
#include "rt/context.h"
#include "rt/task_group.h"
#include "x/error.h"

namespace pivra::memqueue {

class EventBatchingLoop;
class ackLoop;

struct Options {
  domain::UpstreamLimits limits;                  // merged with the queue's size
  std::shared_ptr<queue::QueueMetrics> metrics;   // null: metrics that record nothing
  pivralog::Logger logger;
};

class MemQueue final : public interfaces::Queue {
 public:
  ~MemQueue() override;
  MemQueue(const MemQueue&) = delete;
  MemQueue& operator=(const MemQueue&) = delete;

  const std::string& ID() const override { return id_; }
  domain::UpstreamLimits Limits() const override { return limits_; }
  // The size minus the bytes held; negative when the queue holds more.
  int64_t GetFreespace() const override;
  bool DiscardsOnFull() const override { return discardsOnFull_; }
  std::shared_ptr<interfaces::Producer> Producer() override;
  std::shared_ptr<interfaces::Consumer> Consumer() override;
  // Rung when the workers acknowledge, or give up, a unit they took.
  std::shared_ptr<void> OnFreespace(std::function<void()> wake) override;
  // Waits for the acknowledgement loop to catch up with the units already
  // acknowledged.
  void WaitAcknowledged(const rt::Context& ctx) override;
  bool Drain(const rt::Context& ctx) override;

  // Ends the queue and joins its task. Returns no error; later calls return
  // at once.
  Error Close();

 private:
  friend std::shared_ptr<MemQueue> NewQueue(const rt::Context&, std::string, int64_t, int64_t, std::string,
                                            Options);
  MemQueue() = default;
  Error shutdown();

  std::string id_;
  domain::UpstreamLimits limits_;
  bool discardsOnFull_ = false;
  int64_t size_ = 0;
  pivralog::Logger log_;
  std::shared_ptr<EventBatchingLoop> loop_;  // shared with producers and consumers
  std::unique_ptr<ackLoop> ack_;
  rt::CancelFunc cancel_;
  rt::AfterDoneHandle stopOnDone_;
  std::unique_ptr<rt::TaskGroup> tasks_;

  std::mutex closeMu_;
  bool closed_ = false;  // guarded by closeMu_
  Error closeErr_;       // guarded by closeMu_
};

// A new queue of maxLimitInMB MiB that ends with ctx. fullAction is "pause"
// or "deleteOldest". Never fails.
std::shared_ptr<MemQueue> NewQueue(const rt::Context& ctx, std::string id, int64_t flushTimeOutInMillisecond,
                                   int64_t maxLimitInMB, std::string fullAction, Options opts);

}  // namespace pivra::memqueue
