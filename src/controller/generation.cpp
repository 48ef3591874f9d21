#include "controller/generation.h"

#include <condition_variable>
#include <utility>

#include "rt/tasks.h"

namespace pivra::controller {

const rt::ContextKey<RequestGate> kRequestGateKey{"request gate"};

namespace {

// Acknowledgement callbacks only post work, so a queue catches up at once;
// this bounds the wait should one misbehave.
constexpr std::chrono::seconds kAcknowledgementWait{1};

}  // namespace

generation::generation(const rt::Context& ctx, pivralog::Logger logger) : logger_(std::move(logger)) {
  std::tie(runCtx_, cancelRun_) = rt::WithCancel(rt::WithoutCancel(ctx));
  sourcesCtx_ = rt::WithValue(runCtx_, kRequestGateKey, gate_);
  std::tie(deliverCtx_, cancelDeliver_) = rt::WithCancel(runCtx_);
  auto [windCtx, windDown] = rt::WithCancel(runCtx_);
  windDown_ = std::move(windDown);
  auto [drainCtx, windDownDrainers] = rt::WithCancel(runCtx_);
  windDownDrainers_ = std::move(windDownDrainers);
  sourceTasks_ = std::make_unique<rt::TaskGroup>(sourcesCtx_);
  workers_ = std::make_unique<rt::TaskGroup>(windCtx);
  drainers_ = std::make_unique<rt::TaskGroup>(drainCtx);
}

generation::~generation() {
  // Only reached without the driving task when it could not start: nothing
  // may outlive the generation either way.
  cancelRun_();
}

std::shared_ptr<generation> generation::Start(const rt::Context& ctx, rt::TaskGroup& group, pivralog::Logger logger) {
  std::shared_ptr<generation> g(new generation(ctx, std::move(logger)));
  group.Go("generation", [g, ctx](rt::Context groupCtx) { return g->run(ctx, groupCtx); });
  return g;
}

void generation::AddQueue(std::shared_ptr<interfaces::Queue> q) {
  std::lock_guard lk(mu_);
  queues_.push_back(std::move(q));
}

void generation::waitForTheEnd(const rt::Context& stop, const rt::Context& groupCtx) {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  auto wake = [&] {
    {
      std::lock_guard lk(mu);
      ended = true;
    }
    cv.notify_one();
  };
  rt::AfterDoneHandle handles[] = {rt::AfterDone(stop, wake), rt::AfterDone(groupCtx, wake),
                                   rt::AfterDone(sourceTasks_->Context(), wake),
                                   rt::AfterDone(workers_->Context(), wake),
                                   rt::AfterDone(drainers_->Context(), wake)};
  {
    std::unique_lock lk(mu);
    rt::WaitPoint wp("generation running");
    cv.wait(lk, [&] { return ended; });
  }
  // The caller's contexts may live much longer than this generation.
  for (auto& h : handles) h.Stop();
}

Error generation::run(const rt::Context& stop, const rt::Context& groupCtx) {
  waitForTheEnd(stop, groupCtx);

  gate_->Close();
  logger_.Debug().Msg("Letting the sink workers finish their deliveries");
  windDown_();
  auto expired = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<rt::Timer> grace =
      runCtx_.GetClock().AfterFunc(kDeliveryGrace, [expired, cancel = cancelDeliver_] {
        expired->store(true);
        cancel();
      });
  // What push sources had read goes to the queues within the same grace,
  // and the queues that keep nothing across a stop are emptied meanwhile.
  const bool handedOver = gate_->WaitForHolds(deliverCtx_);
  std::vector<std::shared_ptr<interfaces::Queue>> queues;
  {
    std::lock_guard lk(mu_);
    queues.swap(queues_);
  }
  for (const auto& q : queues) {
    if (!q->Durable()) q->Drain(deliverCtx_);
  }
  windDownDrainers_();
  Error workersErr = workers_->Wait();
  Error drainersErr = drainers_->Wait();
  if (!workersErr) workersErr = drainersErr;
  const bool abandoned = expired->load();
  grace->Stop();
  if (abandoned) {
    logger_.Warn()
        .Dur("grace", kDeliveryGrace)
        .Msg("Deliveries still in flight were abandoned; their data is read again");
  }
  if (!handedOver) {
    logger_.Warn()
        .Dur("grace", kDeliveryGrace)
        .Msg("Sources could not hand over everything they had read; the rest is dropped");
  }
  for (const auto& q : queues) {
    const int64_t held = q->Durable() ? 0 : q->HeldEvents();
    if (held == 0) continue;
    logger_.Warn()
        .Str("queueName", q->ID())
        .Int("count", held)
        .Dur("grace", kDeliveryGrace)
        .Msg("Events the queue still held at the end of its pipelines were dropped");
  }
  for (const auto& q : queues) {
    auto [ackCtx, cancelAck] = rt::WithTimeout(runCtx_, kAcknowledgementWait);
    q->WaitAcknowledged(ackCtx);
    cancelAck();
  }
  queues.clear();

  cancelRun_();
  Error sourcesErr = sourceTasks_->Wait();
  return workersErr ? workersErr : sourcesErr;
}

}  // namespace pivra::controller
