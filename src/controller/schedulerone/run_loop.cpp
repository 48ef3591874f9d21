// The scheduler's loop and its request pass.

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "container/sorted/slice.h"
#include "controller/schedulerone/internal.h"

namespace pivra::schedulerone::detail {
namespace {

constexpr rt::Duration kTick = std::chrono::seconds(1);

int cmpPipelines(pipeline* const& a, pipeline* const& b) {
  if (a->lastRequested < b->lastRequested) return -1;
  if (a->lastRequested > b->lastRequested) return 1;
  return 0;
}

class loop {
 public:
  explicit loop(core& c) : c_(c), ready_(sorted::NewSlice<pipeline*>(cmpPipelines)) {}

  void Run() {
    armTicker();
    // Room freed by an acknowledgement is used at once rather than at the
    // next tick: with a queue that counts what its workers hold, that is
    // when a full queue gets room again.
    core* c = &c_;
    freed_ = c_.queue->OnFreespace([c] {
      if (!c->freedQueued.exchange(true)) c->mailbox.TrySend(msgFreed{});
    });
    while (!ended_) {
      std::optional<Message> m = c_.mailbox.Receive(c_.ctx);
      if (!m) break;  // the context ended
      std::visit([this](auto& msg) { handle(msg); }, *m);
      if (!ended_) requestPass();
    }
    shutDown();
  }

 private:
  void armTicker() {
    rt::Mailbox<Message>* mb = &c_.mailbox;
    // A full pass is due every tick so that room freed in the queue is used
    // even when no source speaks. Re-armed only once handled, so ticks never
    // pile up behind a busy loop.
    ticker_ = c_.ctx.GetClock().AfterFunc(kTick, [mb] { mb->TrySend(msgTick{}); });
  }

  void handle(msgNewPipeline& m) {
    // It enters `ready` only once it announces data.
    m.p->registered = true;
    pipelines_.insert(std::move(m.p));
  }

  void handle(msgDataAvailable& m) {
    pipeline* p = m.p.get();
    if (!p->registered) return;
    const bool readyUpdated = p->dataAvailable == 0 && p->dataRequested == 0;
    p->dataAvailable = m.n;
    // Even an announcement of 0 makes an idle pipeline ready: it is then
    // asked for 0 bytes, which lets a source hand over empty batches.
    if (readyUpdated) ready_.Insert(p);
    c_.logger.Debug()
        .Str("sourceName", p->sourceName)
        .Str("sourceType", p->sourceType)
        .Int("amount", m.n)
        .Bool("readyUpdated", readyUpdated)
        .Msg("A pipeline has new data available.");
  }

  void handle(msgDataSubmit& m) {
    pipeline* p = m.p.get();
    if (!p->registered) return;
    outstanding_ -= p->dataRequested;
    p->dataRequested = 0;
    p->dataAvailable = m.remainingData;
    const bool readyUpdated = m.remainingData > 0;
    if (readyUpdated) ready_.Insert(p);
    c_.logger.Debug()
        .Str("sourceName", p->sourceName)
        .Str("sourceType", p->sourceType)
        .Int("remainingData", m.remainingData)
        .Bool("readyUpdated", readyUpdated)
        .Msg("A pipeline submitted data to the queue.");
  }

  void handle(msgPipelineDone& m) {
    pipeline* p = m.pipeline.get();
    const bool wasRegistered = p->registered;
    if (wasRegistered) {
      ready_.Delete(p);
      p->registered = false;
      pipelines_.erase(m.pipeline);
    }
    const bool last = pipelines_.empty();
    if (!last && wasRegistered) outstanding_ -= p->dataRequested;
    m.resp.Set(last);
    if (last) ended_ = true;
  }

  void handle(msgTick&) { armTicker(); }

  // Cleared before the pass that follows, so that room freed during it
  // queues another one.
  void handle(msgFreed&) { c_.freedQueued.store(false); }

  void requestPass() {
    std::span<pipeline* const> view = ready_.View();
    for (size_t i = 0; i < view.size(); i++) {
      pipeline* p = view[i];
      // Read afresh for every pipeline: publishing goes on meanwhile.
      const int64_t free = c_.queue->GetFreespace();
      const domain::UpstreamLimits limits = c_.queue->Limits();
      const int64_t amount = std::min(p->dataAvailable, limits.MaxBatchSize);
      if (!c_.discardsOnFull && amount > free - outstanding_) {
        // Strict order: nobody behind a held-back pipeline overtakes it,
        // even one whose smaller amount would fit.
        ready_.DeleteFirstN(i);
        return;
      }
      c_.logger.Debug()
          .Str("queue", c_.queue->ID())
          .Str("sourceName", p->sourceName)
          .Str("sourceType", p->sourceType)
          .Int("amount", amount)
          .Int("availableData", p->dataAvailable)
          .Msg("Requesting data from pipeline.");
      p->declined = false;
      p->source->Produce(amount, std::shared_ptr<interfaces::ProduceHandle>(p->shared_from_this()));
      if (p->declined) {
        // Nothing is on its way: the room stays with the others.
        p->dataAvailable = 0;
        continue;
      }
      p->dataRequested = amount;
      // Changes p's order while it is still listed; harmless, as the served
      // ones are a prefix that leaves by position below.
      p->lastRequested = ++counter_;
      outstanding_ += amount;
    }
    ready_.Clear();
  }

  void shutDown() {
    ticker_.reset();
    freed_.reset();  // no wake-up runs from here on
    c_.mailbox.Close();
    // Whatever was queued before the close: answer the Done calls (the loop
    // has stopped, so each is "last") and drop the pipeline handles.
    while (std::optional<Message> m = c_.mailbox.TryReceive()) {
      if (auto* d = std::get_if<msgPipelineDone>(&*m)) d->resp.Set(true);
    }
    ready_.Clear();
    for (const PipelinePtr& p : pipelines_) p->registered = false;
    pipelines_.clear();
  }

  core& c_;
  std::unordered_set<PipelinePtr> pipelines_;
  sorted::Slice<pipeline*> ready_;
  int64_t outstanding_ = 0;  // budgets asked for and not yet answered
  uint64_t counter_ = 0;     // request sequence
  std::unique_ptr<rt::Timer> ticker_;
  std::shared_ptr<void> freed_;  // the queue's wake-up registration
  bool ended_ = false;
};

}  // namespace

void RunLoop(core& c) { loop(c).Run(); }

}  // namespace pivra::schedulerone::detail
