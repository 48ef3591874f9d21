// The pass-through queue: holds nothing. Each published batch is handed
// straight to the queue's one consumer, and Publish returns only once that
// consumer's Get has taken it, so the back-pressure is the sink's own. It
// feeds the loopback sinks, whose single worker writes into a ring.
//
// The queue is its own producer (every stream gets the same object) and has
// no task: it needs no closing and ends when nobody uses it any more.
//
// Threads: Publish from any number of source tasks; Get from the one sink
// worker's reading task; Batch::ACK on the worker's sending task, which runs
// the acknowledgement callback right there. Consumer is called during set-up
// only. GetFreespace, Limits and ID from anywhere.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "domain/batches.h"
#include "domain/event.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "rt/context.h"

namespace pivra::nopqueue {

class Queue;

// The unit a Get returns: exactly one event batch and its callback.
class Batch final : public interfaces::Batch {
 public:
  Batch(domain::EventBatchPtr batch, domain::AckFunc ack);
  std::vector<domain::EventBatchPtr>& Batches() override { return events_; }
  // Runs the callback on this thread, the first time only.
  void ACK() override;

 private:
  std::vector<domain::EventBatchPtr> events_;
  domain::AckFunc ack_;
};

class Consumer final : public interfaces::Consumer {
 public:
  explicit Consumer(Queue* queue) : queue_(queue) {}
  // Waits for the next published batch; null once ctx has ended.
  std::unique_ptr<interfaces::Batch> Get(const rt::Context& ctx) override;

 private:
  Queue* const queue_;  // the queue this consumer is part of
};

class Queue final : public interfaces::Queue,
                    public interfaces::Producer,
                    public std::enable_shared_from_this<Queue> {
 public:
  Queue(std::string id, domain::UpstreamLimits limits, pivralog::Logger logger);

  const std::string& ID() const override { return id_; }
  domain::UpstreamLimits Limits() const override { return limits_; }
  // Room for one batch of the maximum size, whatever is in flight.
  int64_t GetFreespace() const override { return limits_.MaxBatchSize; }
  bool DiscardsOnFull() const override { return false; }
  // The queue itself.
  std::shared_ptr<interfaces::Producer> Producer() override;
  // The one consumer; made on the first call, the same one after that.
  std::shared_ptr<interfaces::Consumer> Consumer() override;

  // Waits until the consumer takes the batch (true) or ctx ends (false; the
  // batch is released here and the consumer never sees it).
  bool Publish(const rt::Context& ctx, domain::EventBatchPtr batch, domain::AckFunc ack) override;

 private:
  friend class nopqueue::Consumer;

  // A batch on offer, living on its publisher's stack until it is taken or
  // withdrawn.
  struct eventRequest {
    domain::EventBatchPtr batch;
    domain::AckFunc ack;
    bool taken = false;            // guarded by mu_
    std::condition_variable_any cv;  // its publisher waits here
  };

  std::unique_ptr<interfaces::Batch> get(const rt::Context& ctx);

  const std::string id_;
  const domain::UpstreamLimits limits_;
  const pivralog::Logger logger_;

  std::mutex mu_;
  std::condition_variable_any offered_;  // the consumer waits here
  std::deque<eventRequest*> offers_;     // guarded by mu_; oldest first
  bool hasConsumer_ = false;             // guarded by mu_
  nopqueue::Consumer consumer_{this};
};

std::shared_ptr<Queue> NewQueue(std::string id, domain::UpstreamLimits limits, pivralog::Logger logger);

}  // namespace pivra::nopqueue
