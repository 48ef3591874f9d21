#include "controller/generation.h"

#include <condition_variable>
#include <string_view>
#include <utility>

#include "domain/undelivered.h"
#include "loopback/ring.h"
#include "rt/tasks.h"

namespace pivra::controller {

const rt::ContextKey<RequestGate> kRequestGateKey{"request gate"};

namespace {

// Acknowledgement callbacks only post work, so a queue catches up at once;
// this bounds the wait should one misbehave.
constexpr std::chrono::seconds kAcknowledgementWait{1};

constexpr std::string_view kLost = "Events the source had read were lost at the end of its pipelines";

}  // namespace

generation::generation(const rt::Context& ctx, pivralog::Logger logger) : logger_(std::move(logger)) {
  std::tie(runCtx_, cancelRun_) = rt::WithCancel(rt::WithoutCancel(ctx));
  sourcesCtx_ = rt::WithValue(runCtx_, kRequestGateKey, gate_);
  std::tie(deliverCtx_, cancelDeliver_) = rt::WithCancel(runCtx_);
  auto [windCtx, windDown] = rt::WithCancel(runCtx_);
  windDown_ = std::move(windDown);
  auto [drainCtx, windDownDrainers] = rt::WithCancel(runCtx_);
  windDownDrainers_ = std::move(windDownDrainers);
  auto [ringCtx, windDownRingWriters] = rt::WithCancel(runCtx_);
  windDownRingWriters_ = std::move(windDownRingWriters);
  sourceTasks_ = std::make_unique<rt::TaskGroup>(sourcesCtx_);
  workers_ = std::make_unique<rt::TaskGroup>(windCtx);
  drainers_ = std::make_unique<rt::TaskGroup>(drainCtx);
  ringWriters_ = std::make_unique<rt::TaskGroup>(ringCtx);
}

generation::~generation() {
  // Only reached without the driving task when it could not start: nothing
  // may outlive the generation either way.
  cancelRun_();
}

std::shared_ptr<generation> generation::Start(const rt::Context& ctx, rt::TaskGroup& group, pivralog::Logger logger,
                                              std::shared_ptr<void> serving) {
  std::shared_ptr<generation> g(new generation(ctx, std::move(logger)));
  // The task's captures go with its end, `serving` among them.
  group.Go("generation",
           [g, ctx, serving = std::move(serving)](rt::Context groupCtx) { return g->run(ctx, groupCtx); });
  return g;
}

void generation::SetUp() {
  {
    std::lock_guard lk(mu_);
    setUp_ = true;
  }
  setUpCv_.notify_all();
}

void generation::AddQueue(std::shared_ptr<interfaces::Queue> q) {
  std::lock_guard lk(mu_);
  queues_.push_back(std::move(q));
}

generation::account& generation::accountOf(const std::string& sourceName, const std::string& sourceType) {
  for (account& a : accounts_) {
    if (a.sourceName == sourceName && a.sourceType == sourceType) return a;
  }
  return accounts_.emplace_back(account{.sourceName = sourceName, .sourceType = sourceType});
}

std::shared_ptr<domain::UndeliveredEvents> generation::Account(const std::string& sourceName,
                                                               const std::string& sourceType, bool keepsPosition) {
  std::lock_guard lk(mu_);
  account& a = accountOf(sourceName, sourceType);
  a.keepsPosition = keepsPosition;
  if (!a.undelivered) a.undelivered = std::make_shared<domain::UndeliveredEvents>(keepsPosition);
  return a.undelivered;
}

void generation::SentAgain(const std::string& sourceName, const std::string& sourceType, int64_t events) {
  std::lock_guard lk(mu_);
  accountOf(sourceName, sourceType).sentAgain += events;
}

void generation::reportLosses() {
  std::vector<account> accounts;
  {
    std::lock_guard lk(mu_);
    accounts = accounts_;
  }
  for (const account& a : accounts) {
    auto line = [&](int64_t n, std::string_view msg) {
      if (n <= 0) return;
      logger_.Warn()
          .Str("sourceName", a.sourceName)
          .Str("sourceType", a.sourceType)
          .Int("count", n)
          .Dur("grace", kDeliveryGrace)
          .Msg(msg);
    };
    const int64_t undelivered = a.undelivered ? a.undelivered->Count() : 0;
    const int64_t unconfirmed = a.undelivered ? a.undelivered->Unconfirmed() : 0;
    if (a.keepsPosition) {
      // Whether they arrived or not, they come again; but no later run reads
      // a file that has left the patterns.
      line(undelivered + unconfirmed,
           "Events the source had read were not delivered at the end of its pipelines; they are read again from its "
           "position");
      line(a.undelivered ? a.undelivered->Left() : 0, kLost);
    } else {
      line(undelivered, kLost);
      line(unconfirmed,
           "Deliveries still in flight at the end of the source's pipelines were abandoned before they were "
           "confirmed; they may have arrived");
    }
    line(a.sentAgain,
         "Deliveries still in flight at the end of the source's pipelines were abandoned; they are sent again from "
         "the disk queue");
  }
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
  rt::AfterDoneHandle handles[] = {rt::AfterDone(stop, wake),
                                   rt::AfterDone(groupCtx, wake),
                                   rt::AfterDone(sourceTasks_->Context(), wake),
                                   rt::AfterDone(workers_->Context(), wake),
                                   rt::AfterDone(drainers_->Context(), wake),
                                   rt::AfterDone(ringWriters_->Context(), wake)};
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
  {
    std::unique_lock lk(mu_);
    rt::WaitPoint wp("generation being set up");
    setUpCv_.wait(lk, [&] { return setUp_; });
  }

  gate_->Close();
  // What the rings skip for their slow readers from now on is lost at the
  // end, not in the run: it is counted with the rest.
  if (rings_) rings_->BeginEndAll();
  logger_.Debug().Msg("Letting the sink workers finish their deliveries");
  windDown_();
  auto grace = runCtx_.GetClock().AfterFunc(kDeliveryGrace, [cancel = cancelDeliver_] { cancel(); });
  // What push sources had read goes to the queues within the same grace,
  // the queues that keep nothing across a stop being emptied meanwhile; the
  // loopback rings are written to their end before internal sources are
  // waited for, as those read what the others wrote.
  gate_->WaitForHolds(deliverCtx_, RequestGate::Holder::Source);
  windDownRingWriters_();
  Error ringWritersErr = ringWriters_->Wait();
  if (rings_) rings_->EndAll();
  gate_->WaitForHolds(deliverCtx_, RequestGate::Holder::RingReader);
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
  if (!workersErr) workersErr = ringWritersErr;
  grace->Stop();
  for (const auto& q : queues) {
    auto [ackCtx, cancelAck] = rt::WithTimeout(runCtx_, kAcknowledgementWait);
    q->WaitAcknowledged(ackCtx);
    cancelAck();
  }
  queues.clear();

  cancelRun_();
  Error sourcesErr = sourceTasks_->Wait();
  // Counted once everything has ended: what the sources, queues and rings
  // dropped on the way out is in once the push sources' pipelines, which
  // the controller runs, have let go of their holds.
  {
    auto [lateCtx, cancelLate] = rt::WithTimeout(rt::WithoutCancel(runCtx_), kAcknowledgementWait);
    gate_->WaitForHolds(lateCtx, RequestGate::Holder::Source);
    gate_->WaitForHolds(lateCtx, RequestGate::Holder::RingReader);
    cancelLate();
  }
  reportLosses();
  return workersErr ? workersErr : sourcesErr;
}

}  // namespace pivra::controller
