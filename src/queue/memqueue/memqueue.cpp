#include "queue/memqueue/memqueue.h"

#include <chrono>
#include <utility>

#include "queue/memqueue/ack_loop.h"
#include "queue/memqueue/batching.h"

namespace pivra::memqueue {

namespace {

class memProducer final : public interfaces::Producer {
 public:
  memProducer(std::shared_ptr<EventBatchingLoop> loop, pivralog::Logger log)
      : loop_(std::move(loop)), log_(std::move(log)), id_(std::make_shared<char>()) {}

  bool Publish(const rt::Context& ctx, domain::EventBatchPtr batch, domain::AckFunc ack) override {
    if (loop_->Publish(ctx, std::move(batch), std::move(ack), id_)) return true;
    log_.Debug().Msg("Publish aborts as context closed");
    return false;
  }

 private:
  const std::shared_ptr<EventBatchingLoop> loop_;
  const pivralog::Logger log_;
  // This producer's identity in acknowledgement units: a separate
  // allocation that units hold on to, so it stays unique even after the
  // producer itself is gone.
  const std::shared_ptr<const void> id_;
};

class memConsumer final : public interfaces::Consumer {
 public:
  memConsumer(std::shared_ptr<EventBatchingLoop> loop, pivralog::Logger log)
      : loop_(std::move(loop)), log_(std::move(log)) {}

  std::unique_ptr<interfaces::Batch> Get(const rt::Context& ctx) override {
    log_.Trace().Msg("Consumer Get() Enter");
    auto batch = loop_->Get(ctx);
    if (!batch) {
      log_.Trace().Msg("Consumer Get() aborted as context closed");
    } else {
      log_.Debug().Msgf("Consumer receives {} batches from the Queue", batch->Events.size());
    }
    log_.Trace().Msg("Consumer Get() Exit");
    return batch;
  }

 private:
  const std::shared_ptr<EventBatchingLoop> loop_;
  const pivralog::Logger log_;
};

}  // namespace

std::shared_ptr<MemQueue> NewQueue(const rt::Context& ctx, std::string id, int64_t flushTimeOutInMillisecond,
                                   int64_t maxLimitInMB, std::string fullAction, Options opts) {
  auto [qctx, cancel] = rt::WithCancel(ctx);
  const int64_t size = maxLimitInMB * 1048576;

  std::shared_ptr<MemQueue> q(new MemQueue());
  q->id_ = std::move(id);
  q->limits_ = opts.limits.Merge(domain::UpstreamLimits{size, 0});
  q->discardsOnFull_ = fullAction == "deleteOldest";
  q->size_ = size;
  q->log_ = opts.logger;
  q->cancel_ = std::move(cancel);

  auto signal = std::make_shared<queue::AckSignal>();
  BatchingConfig cfg{
      .maxBytesPerGetRequest = q->limits_.MaxBatchSize,
      .maxMemLimit = size,
      .flushInterval = std::chrono::milliseconds(flushTimeOutInMillisecond),
      .fullAction = std::move(fullAction),
  };
  auto metrics = opts.metrics ? std::move(opts.metrics) : queue::NewNoopQueueMetrics();
  q->loop_ = std::make_shared<EventBatchingLoop>(std::move(cfg), qctx.ClockPtr(), std::move(metrics), opts.logger,
                                                 signal);
  q->ack_ = std::make_unique<ackLoop>(*q->loop_, std::move(signal), opts.logger);

  // Producers and consumers blocked in the queue wake when its context ends.
  q->stopOnDone_ = rt::AfterDone(qctx, [loop = std::weak_ptr(q->loop_)] {
    if (auto l = loop.lock()) l->Shutdown();
  });
  q->tasks_ = std::make_unique<rt::TaskGroup>(qctx);
  q->tasks_->Go("memqueue-ack", [ack = q->ack_.get()](rt::Context c) { return ack->run(c); });

  q->log_.Debug().Msg("Mem queue created");
  return q;
}

MemQueue::~MemQueue() { shutdown(); }

// What the sink workers took and have not acknowledged yet still counts:
// the configured size bounds the memory of the queue and its workers
// together, however long deliveries keep failing.
int64_t MemQueue::GetFreespace() const { return size_ - loop_->Held() - loop_->Taken(); }

std::shared_ptr<interfaces::Producer> MemQueue::Producer() {
  log_.Debug().Msg("Mem queue Producer() called");
  return std::make_shared<memProducer>(loop_, log_);
}

std::shared_ptr<interfaces::Consumer> MemQueue::Consumer() {
  log_.Debug().Msg("Mem queue Consumer() called");
  return std::make_shared<memConsumer>(loop_, log_);
}

std::shared_ptr<void> MemQueue::OnFreespace(std::function<void()> wake) { return loop_->OnFreespace(std::move(wake)); }

void MemQueue::WaitAcknowledged(const rt::Context& ctx) { ack_->WaitIdle(ctx); }

bool MemQueue::Drain(const rt::Context& ctx) { return loop_->Drain(ctx); }


Error MemQueue::Close() {
  log_.Debug().Msg("Mem queue close() entered");
  Error err = shutdown();
  log_.Debug().Msg("Mem queue close() exited");
  return err;
}

Error MemQueue::shutdown() {
  std::lock_guard lk(closeMu_);
  if (closed_) return closeErr_;
  closed_ = true;
  cancel_();
  // The context's end may be running the shut-down on another thread right
  // now; wait for it, then make sure it happened.
  stopOnDone_.Stop();
  loop_->Shutdown();
  closeErr_ = tasks_->Wait();
  return closeErr_;
}

}  // namespace pivra::memqueue
