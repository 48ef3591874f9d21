#include "controller/hand_over.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "domain/undelivered.h"
#include "sources/syslog/handler.h"

namespace pivra::controller {

namespace {

// The batches a push source's pipeline handed to a queue that keeps what it stores
// (a disk queue) and that are not yet stored: such a queue drops what it has
// not yet written when it ends. Each batch carries a callback that the queue
// runs once it is stored (or drops when it never will be).
class storageTracker : public std::enable_shared_from_this<storageTracker> {
 public:
  // Whether the pipeline's queue keeps what it stores; set once the pipeline
  // is made, before it runs.
  void SetDurable(bool durable) { durable_ = durable; }

  domain::AckFunc Track(domain::AckFunc ack) {
    if (!durable_) return ack;
    {
      std::lock_guard lock(mu_);
      pending_++;
    }
    // The queue may keep the callback beyond the pipeline's objects.
    return [token = std::make_unique<pendingBatch>(shared_from_this()), ack = std::move(ack)]() mutable {
      if (ack) ack();
      token.reset();
    };
  }
  // Waits until every tracked batch is stored or given up, or ctx ends.
  void WaitStored(const rt::Context& ctx) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, ctx.StopToken(), [&] { return pending_ == 0; });
  }

 private:
  // Counts its batch out once, when the callback runs or is dropped.
  struct pendingBatch {
    explicit pendingBatch(std::shared_ptr<storageTracker> t) : t(std::move(t)) {}
    ~pendingBatch() {
      std::lock_guard lock(t->mu_);
      if (--t->pending_ == 0) t->cv_.notify_all();
    }
    std::shared_ptr<storageTracker> t;
  };

  bool durable_ = false;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t pending_ = 0;  // guarded by mu_
};

// What a push source's run and its adapter share.
struct handOver {
  std::shared_ptr<RequestGate> gate;  // null without a generation
  std::shared_ptr<storageTracker> tracker = std::make_shared<storageTracker>();
  std::shared_ptr<domain::UndeliveredEvents> undelivered;  // may be null
  bool readsRing = false;                                  // an internal source
};

// Counts what the adapter was given and what it submitted: the difference
// is what it holds, and drops should its run end first.
class countingHandle final : public interfaces::ProduceHandle {
 public:
  countingHandle(std::shared_ptr<interfaces::ProduceHandle> inner,
                 std::shared_ptr<domain::UndeliveredEvents> undelivered)
      : inner_(std::move(inner)), undelivered_(std::move(undelivered)) {}

  bool Submit(const rt::Context& ctx, domain::MultiBatch batches, int64_t stillHeld) override {
    int64_t n = 0;
    for (int64_t i = 0; i < batches.Count(); i++) {
      if (const auto& b = batches.Get(i).batch) n += b->Count();
    }
    undelivered_->AddPending(-n);
    return inner_->Submit(ctx, std::move(batches), stillHeld);
  }
  void Decline() override { inner_->Decline(); }

 private:
  std::shared_ptr<interfaces::ProduceHandle> inner_;
  std::shared_ptr<domain::UndeliveredEvents> undelivered_;
};

// A receiver that counts what it takes as held by the adapter, and what it
// refuses (the source drops it) as dropped.
interfaces::BatchReceiver countingReceiver(interfaces::BatchReceiver receiver,
                                           std::shared_ptr<domain::UndeliveredEvents> undelivered) {
  if (!undelivered) return receiver;
  return [receiver = std::move(receiver), undelivered](const rt::Context& ctx, domain::EventBatchPtr batch,
                                                       domain::AckFunc ack) {
    const int64_t n = batch ? batch->Count() : 0;
    const bool taken = receiver(ctx, std::move(batch), std::move(ack));
    if (taken) {
      undelivered->AddPending(n);
    } else {
      undelivered->AddDropped(n);
    }
    return taken;
  };
}

// The source's run, stopped reading when the gate closes (an internal
// source: when its ring ends); its receivers take batches until the
// source's own end.
class readUntilGateCloses final : public adapter::LegacyLogSource {
 public:
  readUntilGateCloses(std::shared_ptr<adapter::LegacyLogSource> inner, std::shared_ptr<const handOver> h)
      : inner_(std::move(inner)), h_(std::move(h)) {}

  Error Run(const rt::Context& ctx, const interfaces::BatchReceiverFactory& newReceiver) override {
    interfaces::BatchReceiverFactory counted = [&newReceiver, u = h_->undelivered] {
      return countingReceiver(newReceiver(), u);
    };
    if (!h_->gate) return inner_->Run(ctx, counted);
    auto [readCtx, stopReading] = rt::WithCancel(ctx);
    if (!h_->readsRing) h_->gate->OnClose(stopReading);
    interfaces::BatchReceiverFactory untilTheEnd = [&counted, ctx, t = h_->tracker]() -> interfaces::BatchReceiver {
      return [receiver = counted(), ctx, t](const rt::Context&, domain::EventBatchPtr batch, domain::AckFunc ack) {
        return receiver(ctx, std::move(batch), t->Track(std::move(ack)));
      };
    };
    // Its connections outlive its reading: they are left for the next
    // generation, or read to their end, until its own end.
    const rt::Context runCtx = rt::WithValue(readCtx, syslog::kConnectionsEndKey, std::make_shared<rt::Context>(ctx));
    Error err = inner_->Run(runCtx, untilTheEnd);
    stopReading();
    return err;
  }

 private:
  std::shared_ptr<adapter::LegacyLogSource> inner_;
  std::shared_ptr<const handOver> h_;
};

// The adapter of such a source: holds the gate until everything the source
// read is handed over (and stored). A run the gate's closing ended then
// lasts until ctx ends, so it is not made again in a generation that is
// ending; any other end is the pipeline's, as without the hand-over.
class handOverThenWait final : public interfaces::LogSource {
 public:
  handOverThenWait(std::shared_ptr<interfaces::LogSource> adapter, std::shared_ptr<const handOver> h)
      : adapter_(std::move(adapter)), h_(std::move(h)) {
    // The end waits for the pipeline from now on, not only once it runs:
    // started late, a stream source still reads (connections it takes
    // over) before it hears of the end, and a ring reader is registered
    // from now on, its batches kept for it.
    if (h_->gate) {
      release_ = h_->gate->Hold(h_->readsRing ? RequestGate::Holder::RingReader : RequestGate::Holder::Source);
    }
  }
  // A pipeline that never ran lets go of its hold.
  ~handOverThenWait() override {
    if (release_) release_();
  }

  void Produce(int64_t budget, std::shared_ptr<interfaces::ProduceHandle> handle) override {
    if (h_->undelivered) handle = std::make_shared<countingHandle>(std::move(handle), h_->undelivered);
    adapter_->Produce(budget, std::move(handle));
  }
  Error Run(const rt::Context& ctx, interfaces::LogSourceNotifier& notifier) override {
    Error err = adapter_->Run(ctx, notifier);
    h_->tracker->WaitStored(ctx);
    if (release_) release_();
    if (err || h_->gate == nullptr || h_->gate->Open()) return err;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, ctx.StopToken(), [] { return false; });
    return {};
  }

 private:
  std::shared_ptr<interfaces::LogSource> adapter_;
  std::shared_ptr<const handOver> h_;
  std::function<void()> release_;  // of the hold, once taken; a second call does nothing
};

}  // namespace

Pipeline makeHandOverPipeline(const PipelineBuilder& builder, std::shared_ptr<adapter::LegacyLogSource> source,
                              const std::shared_ptr<RequestGate>& gate, int64_t maxBatchSize,
                              const pivralog::Logger& logger, bool readsRing) {
  auto h = std::make_shared<handOver>(
      handOver{.gate = gate, .undelivered = builder.Undelivered(), .readsRing = readsRing});
  auto adapted =
      adapter::NewLogSourceAdapter(std::make_shared<readUntilGateCloses>(std::move(source), h), maxBatchSize, logger);
  Pipeline p = builder.Create(std::make_shared<handOverThenWait>(std::move(adapted), h), "");
  h->tracker->SetDurable(p.queue->Durable());
  return p;
}

rt::Context withoutGate(const rt::Context& ctx) {
  return rt::WithValue(ctx, kRequestGateKey, std::shared_ptr<RequestGate>());
}

}  // namespace pivra::controller
