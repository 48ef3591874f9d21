#include "queue/memqueue/batching.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "rt/tasks.h"

namespace pivra::memqueue {

namespace {

std::string_view fillWarningSuffix(std::string_view fullAction) {
  if (fullAction == "pause") return " If the queue becomes full, sources will be paused until there is space.";
  if (fullAction == "deleteOldest") {
    return " If the queue becomes full, the oldest data will be deleted to make space for new data.";
  }
  return "";
}

}  // namespace

EventBatchingLoop::EventBatchingLoop(BatchingConfig cfg, std::shared_ptr<rt::Clock> clock,
                                     std::shared_ptr<queue::QueueMetrics> metrics, pivralog::Logger logger,
                                     std::shared_ptr<queue::AckSignal> ackSignal)
    : cfg_(std::move(cfg)),
      pauseOnFull_(cfg_.fullAction == "pause"),
      deleteOldest_(cfg_.fullAction == "deleteOldest"),
      clock_(std::move(clock)),
      metrics_(std::move(metrics)),
      log_(std::move(logger)),
      ackSignal_(std::move(ackSignal)) {
  // One timer for the queue's life, idle until a buffer gets its first batch.
  timer_ = clock_->AfterFunc(std::chrono::hours(24), [this] { onFlushTimer(); });
  timer_->Stop();
}

EventBatchingLoop::~EventBatchingLoop() = default;

bool EventBatchingLoop::Publish(const rt::Context& ctx, domain::EventBatchPtr batch, domain::AckFunc ack,
                                const std::shared_ptr<const void>& producer) {
  const int64_t size = domain::BatchSize(batch);
  const int64_t count = batch->Count();
  garbage dropped;  // destroyed after the lock below is let go
  {
    std::unique_lock lk(mu_);
    if (paused_ && !stopped_) {
      rt::WaitPoint wp("memory queue paused");
      publishCv_.wait(lk, ctx.StopToken(), [&] { return !paused_ || stopped_; });
    }
    if (stopped_ || ctx.Done()) return false;
    handleInsert(std::move(batch), size, count, std::move(ack), producer, dropped);
    storeHeldLocked();
  }
  metrics_->PublishedBytes->Mark(size);
  metrics_->PublishedEvents->Mark(count);
  return true;
}

void EventBatchingLoop::handleInsert(domain::EventBatchPtr batch, int64_t size, int64_t count, domain::AckFunc ack,
                                     const std::shared_ptr<const void>& producer, garbage& dropped) {
  const int64_t before = heldLocked();

  // A batch is never split: one that does not fit goes into a new buffer,
  // alone if it is larger than a whole buffer.
  if (buf_.eventCount > 0 && cfg_.maxBytesPerGetRequest != 0 && buf_.byteCount + size > cfg_.maxBytesPerGetRequest) {
    log_.Debug()
        .Int("buffered-EventCount", buf_.eventCount)
        .Msgf("running buffer is to be flushed, new event size {}", count);
    stopTimerLocked();
    flushAndGetNewBuffer(dropped);
  }

  buf_.batches.push_back(std::move(batch));
  if (ack) {
    buf_.producerInfos.push_back(queue::ProducerInfo{std::move(ack), producer.get()});
    if (buf_.producers.empty() || buf_.producers.back() != producer) buf_.producers.push_back(producer);
  }
  buf_.eventCount += count;
  buf_.byteCount += size;

  if (draining_ || (cfg_.maxBytesPerGetRequest > 0 && buf_.byteCount >= cfg_.maxBytesPerGetRequest)) {
    stopTimerLocked();
    flushAndGetNewBuffer(dropped);
  } else if (!timerRunning_) {
    // Started by the first batch of a buffer only: later batches do not
    // push the flush back.
    startTimerLocked();
  }

  const int64_t after = heldLocked();
  if (after >= cfg_.maxMemLimit && pauseOnFull_) {
    log_.Warn().Msg(
        "Memory queue is full. Sources that are sending to this sink are paused until space is available again.");
    paused_ = true;
  }
  log_.Debug()
      .Int("queued-EventCount", heldEventsLocked())
      .Int("queued-ByteCount", after)
      .Msg("count of events after receiving new events");
  warnFill(before, after);
}

void EventBatchingLoop::warnFill(int64_t before, int64_t after) {
  const double was = static_cast<double>(before) / static_cast<double>(cfg_.maxMemLimit);
  const double now = static_cast<double>(after) / static_cast<double>(cfg_.maxMemLimit);
  // At most one warning per insert: the higher threshold crossed. A queue
  // that stays about full crosses one at every buffer taken and refilled:
  // those are counted into the next line, at most one per kFillWarnEvery,
  // unless a higher threshold than the last line's is crossed (the fill
  // said would understate the queue's).
  for (const double threshold : {0.8, 0.5}) {
    if (was < threshold && now >= threshold) {
      fillCrossings_++;
      const rt::Time t = clock_->Now();
      if (fillWarned_ && t - *fillWarned_ < kFillWarnEvery && t >= *fillWarned_ && threshold <= fillWarnedAt_) {
        return;
      }
      fillWarned_ = t;
      fillWarnedAt_ = threshold;
      log_.Warn()
          .Int("count", std::exchange(fillCrossings_, 0))
          .Msgf("Memory queue is {:.2f} % full.{}", now * 100, fillWarningSuffix(cfg_.fullAction));
      return;
    }
  }
}

void EventBatchingLoop::flushAndGetNewBuffer(garbage& dropped) {
  flushList_.eventCount += buf_.eventCount;
  flushList_.byteCount += buf_.byteCount;
  flushList_.buffers.push_back(std::exchange(buf_, batchBuffer{}));
  getCv_.notify_one();

  // The buffer just flushed is never the one dropped, and one drop per
  // flush is enough to keep the held bytes near the size.
  if (deleteOldest_ && flushList_.byteCount >= cfg_.maxMemLimit && flushList_.buffers.size() > 1) {
    log_.Info()
        .Int("count", flushList_.buffers.front().eventCount)
        .Msg("mem-queue is full, dropping oldest batch as configured");
    deleteOldestFromFlushList(dropped);
  }
  log_.Debug()
      .Int("queued-EventCount", heldEventsLocked())
      .Int("queued-BatchCount", static_cast<int64_t>(flushList_.buffers.size()))
      .Msg("flushAndGetNewBuffer: flushList statistics after flushing");
}

void EventBatchingLoop::deleteOldestFromFlushList(garbage& dropped) {
  batchBuffer old = popOldestFromFlushList();
  metrics_->DroppedBytes->Mark(old.byteCount);
  // The dropped batches' callbacks ride on the next-oldest buffer, so their
  // sources still move their checkpoints past the lost data once that
  // buffer is acknowledged. Its own counts stay as they are.
  batchBuffer& next = flushList_.buffers.front();
  old.producerInfos.reserve(old.producerInfos.size() + next.producerInfos.size());
  for (auto& info : next.producerInfos) old.producerInfos.push_back(std::move(info));
  next.producerInfos = std::move(old.producerInfos);
  old.producers.insert(old.producers.end(), next.producers.begin(), next.producers.end());
  next.producers = std::move(old.producers);
  dropped.push_back(std::move(old));
}

batchBuffer EventBatchingLoop::popOldestFromFlushList() {
  batchBuffer b = std::move(flushList_.buffers.front());
  flushList_.buffers.pop_front();
  flushList_.eventCount -= b.eventCount;
  flushList_.byteCount -= b.byteCount;
  log_.Debug()
      .Int("queued-EventCount", flushList_.eventCount)
      .Int("queued-BatchCount", static_cast<int64_t>(flushList_.buffers.size()))
      .Msg("popOldestFromFlushList: flushList statistics after popping");
  return b;
}

std::unique_ptr<queue::Batch> EventBatchingLoop::Get(const rt::Context& ctx) {
  std::unique_ptr<queue::Batch> out;
  bool handedAck = false;
  {
    std::unique_lock lk(mu_);
    if (flushList_.buffers.empty() && !stopped_) {
      rt::WaitPoint wp("memory queue empty");
      getCv_.wait(lk, ctx.StopToken(), [&] { return stopped_ || !flushList_.buffers.empty(); });
    }
    if (stopped_ || ctx.Done()) {
      // This consumer may have taken the wake-up meant for another one.
      if (!flushList_.buffers.empty()) getCv_.notify_one();
      return nullptr;
    }
    log_.Trace().Msg("event-loop receives get request from a consumer");
    out = handleConsumer(handedAck);
    storeHeldLocked();
    if (!flushList_.buffers.empty()) getCv_.notify_one();
    if (heldEventsLocked() == 0) emptyCv_.notify_all();
  }
  if (handedAck) ackSignal_->Notify();
  return out;
}

std::unique_ptr<queue::Batch> EventBatchingLoop::handleConsumer(bool& handedAck) {
  if (flushList_.buffers.empty()) {
    log_.Panic().Msg("Consumer channel is kept open when FlushList was empty");
  }
  batchBuffer b = popOldestFromFlushList();
  std::shared_ptr<queue::AckInfo> ack;
  if (!b.producerInfos.empty()) {
    ack = std::make_shared<queue::AckInfo>(std::move(b.producerInfos), b.eventCount, ackSignal_);
    ack->Producers = std::move(b.producers);
    // Queued under the lock, so the acknowledgement loop sees units in the
    // order buffers were handed out even when consumers race.
    pendingAck_.push_back(ack);
    handedAck = true;
  }
  if (flushList_.buffers.empty()) log_.Debug().Msg("mem-queue is empty");
  // A consumer taking a buffer always resumes a paused queue, full or not:
  // the next insert pauses it again if it still is.
  if (paused_) {
    paused_ = false;
    publishCv_.notify_all();
  }
  log_.Debug()
      .Int("queued-EventCount", heldEventsLocked())
      .Int("queued-ByteCount", heldLocked())
      .Msg("count of events after sending to the consumer");
  const int64_t bytes = b.byteCount;
  taken_->fetch_add(bytes, std::memory_order_relaxed);
  // Free space comes back only here, on the worker's thread: whoever waits
  // for room (the scheduler) would otherwise learn of it only by polling.
  return std::make_unique<queue::Batch>(std::move(b.batches), std::move(ack),
                                        [taken = taken_, freed = freed_, bytes] {
                                          taken->fetch_sub(bytes, std::memory_order_relaxed);
                                          freed->Notify();
                                        });
}

std::shared_ptr<void> EventBatchingLoop::OnFreespace(std::function<void()> wake) {
  return freed_->Add(std::move(wake));
}

bool EventBatchingLoop::Drain(const rt::Context& ctx) {
  garbage dropped;  // destroyed after the lock below is let go
  std::unique_lock lk(mu_);
  draining_ = true;
  if (buf_.eventCount > 0) {
    stopTimerLocked();
    flushAndGetNewBuffer(dropped);
    storeHeldLocked();
  }
  rt::WaitPoint wp("memory queue draining");
  emptyCv_.wait(lk, ctx.StopToken(), [&] { return stopped_ || heldEventsLocked() == 0; });
  return heldEventsLocked() == 0;
}

std::vector<std::shared_ptr<queue::AckInfo>> EventBatchingLoop::TakePendingAcks() {
  std::lock_guard lk(mu_);
  return std::exchange(pendingAck_, {});
}

void EventBatchingLoop::onFlushTimer() {
  garbage dropped;
  std::lock_guard lk(mu_);
  if (staleFires_ > 0) {
    staleFires_--;
    return;
  }
  if (!timerRunning_ || stopped_) return;
  timerRunning_ = false;
  log_.Debug().Msg("flushing due to timeout");
  flushAndGetNewBuffer(dropped);
  storeHeldLocked();
}

void EventBatchingLoop::startTimerLocked() {
  timer_->Reset(cfg_.flushInterval);
  timerRunning_ = true;
}

void EventBatchingLoop::stopTimerLocked() {
  if (!timerRunning_) return;
  // False: the timer has fired and its function is waiting for mu_.
  if (!timer_->Stop()) staleFires_++;
  timerRunning_ = false;
}

void EventBatchingLoop::storeHeldLocked() {
  const int64_t held = heldLocked();
  enqueuedBytes_.store(held, std::memory_order_relaxed);
  metrics_->UsedBytes->Update(held);
}

void EventBatchingLoop::Shutdown() {
  std::unique_ptr<rt::Timer> timer;
  // What the queue still holds is neither delivered nor acknowledged; it is
  // released now rather than when the last producer or consumer goes.
  batchBuffer buf;
  batchBufferList flushList;
  std::vector<std::shared_ptr<queue::AckInfo>> pendingAck;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    log_.Trace().Msg("event-loop receives shutdown request");
    stopTimerLocked();
    timer = std::move(timer_);
    buf = std::exchange(buf_, {});
    flushList = std::exchange(flushList_, {});
    pendingAck = std::exchange(pendingAck_, {});
  }
  publishCv_.notify_all();
  getCv_.notify_all();
  emptyCv_.notify_all();
  // Waits for a timer function already running; it finds stopped_ set.
  timer.reset();
}

}  // namespace pivra::memqueue
