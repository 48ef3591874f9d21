#include "queue/nopqueue/nopqueue.h"

#include <algorithm>
#include <utility>

#include "rt/tasks.h"

namespace pivra::nopqueue {

Batch::Batch(domain::EventBatchPtr batch, domain::AckFunc ack) : ack_(std::move(ack)) {
  events_.push_back(std::move(batch));
}

void Batch::ACK() {
  // Moved out first so that a second ACK finds nothing to call.
  domain::AckFunc ack = std::move(ack_);
  ack_ = nullptr;
  if (ack) ack();
}

std::unique_ptr<interfaces::Batch> Consumer::Get(const rt::Context& ctx) { return queue_->get(ctx); }

Queue::Queue(std::string id, domain::UpstreamLimits limits, pivralog::Logger logger)
    : id_(std::move(id)), limits_(limits), logger_(std::move(logger)) {}

std::shared_ptr<Queue> NewQueue(std::string id, domain::UpstreamLimits limits, pivralog::Logger logger) {
  return std::make_shared<Queue>(std::move(id), limits, std::move(logger));
}

std::shared_ptr<interfaces::Producer> Queue::Producer() { return shared_from_this(); }

std::shared_ptr<interfaces::Consumer> Queue::Consumer() {
  bool existed;
  {
    std::lock_guard lk(mu_);
    existed = hasConsumer_;
    hasConsumer_ = true;
  }
  if (existed) logger_.Warn().Msg("NOP queue already has a consumer, returning existing one");
  // The consumer is part of the queue: holding it keeps the queue alive.
  return std::shared_ptr<interfaces::Consumer>(shared_from_this(), &consumer_);
}

bool Queue::Publish(const rt::Context& ctx, domain::EventBatchPtr batch, domain::AckFunc ack) {
  if (ctx.Done()) return false;
  // Declared before the lock so that a withdrawn batch is released after
  // the lock is dropped.
  eventRequest req{std::move(batch), std::move(ack)};
  std::unique_lock lk(mu_);
  offers_.push_back(&req);
  offered_.notify_one();
  {
    rt::WaitPoint wp("nop queue publish");
    req.cv.wait(lk, ctx.StopToken(), [&] { return req.taken; });
  }
  if (req.taken) return true;
  offers_.erase(std::find(offers_.begin(), offers_.end(), &req));
  return false;
}

std::unique_ptr<interfaces::Batch> Queue::get(const rt::Context& ctx) {
  domain::EventBatchPtr batch;
  domain::AckFunc ack;
  {
    std::unique_lock lk(mu_);
    if (ctx.Done()) return nullptr;
    if (offers_.empty()) {
      rt::WaitPoint wp("nop queue get");
      offered_.wait(lk, ctx.StopToken(), [&] { return !offers_.empty(); });
    }
    // A consumer that is stopping leaves the batch with its publisher, whose
    // own context decides what becomes of it.
    if (ctx.Done()) {
      if (!offers_.empty()) offered_.notify_one();
      return nullptr;
    }
    eventRequest* req = offers_.front();
    offers_.pop_front();
    batch = std::move(req->batch);
    ack = std::move(req->ack);
    req->taken = true;
    // Under the lock: the publisher cannot return (and free req) before it
    // gets the lock back.
    req->cv.notify_one();
  }
  return std::make_unique<Batch>(std::move(batch), std::move(ack));
}

}  // namespace pivra::nopqueue
