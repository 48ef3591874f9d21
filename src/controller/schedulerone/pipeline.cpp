#include <tuple>
#include <utility>

#include "controller/schedulerone/internal.h"

namespace pivra::schedulerone::detail {

pipeline::pipeline(std::shared_ptr<core> s, std::string sourceName, std::string sourceType,
                   std::shared_ptr<interfaces::LogSource> source, std::shared_ptr<interfaces::Transform> transform,
                   std::shared_ptr<domain::ActivePipelinePublished> published,
                   std::shared_ptr<domain::UndeliveredEvents> undelivered)
    : sourceName(std::move(sourceName)),
      sourceType(std::move(sourceType)),
      source(std::move(source)),
      s_(std::move(s)),
      transform_(std::move(transform)),
      published_(std::move(published)),
      undelivered_(std::move(undelivered)) {}

void pipeline::DataAvailable(const rt::Context& ctx, int64_t bytes) {
  // A closed mailbox (the loop has ended) or a done ctx drops the message.
  s_->mailbox.Send(ctx, msgDataAvailable{shared_from_this(), bytes});
}

pipeline::producer& pipeline::producerFor(const std::string& streamID) {
  auto it = producers_.find(streamID);
  if (it != producers_.end()) return it->second;
  producer p{s_->queue->Producer(), undelivered_ ? undelivered_->NewStream() : nullptr, nullptr};
  if (transform_) p.transformState = domain::NewTransformPipelineState();
  return producers_.emplace(streamID, std::move(p)).first->second;
}

bool pipeline::Ready(const rt::Context& ctx, const std::string& streamID, const domain::EventBatch& batch,
                     std::function<void()> ready) {
  if (!transform_) return true;
  return transform_->Ready(ctx, *producerFor(streamID).transformState, batch, std::move(ready));
}

bool pipeline::Submit(const rt::Context& ctx, domain::MultiBatch batches, int64_t stillHeld) {
  for (int64_t i = 0; i < batches.Count(); i++) {
    domain::BatchEntry& e = batches.Get(i);
    // The stream gets its producer on its first entry, batch or not.
    producer& prod = producerFor(e.streamID);
    if (!e.batch) continue;
    domain::EventBatchPtr b = std::move(e.batch);
    if (transform_) b = transform_->Apply(ctx, *prod.transformState, std::move(b));
    const int64_t size = domain::BatchSize(b);
    const int64_t events = b->Info().Count;
    domain::AckFunc ack = std::move(e.ack);
    if (prod.undelivered && (s_->queue->Durable() || undelivered_->ReadAgain())) {
      // Counted until acknowledged: by a durable queue once stored, by the
      // others in publish order, which is also what moves a position.
      ack = prod.undelivered->Track(std::move(ack), events);
    } else if (prod.undelivered) {
      // The queue keeps nothing and the source reads nothing again: its
      // worker tells the stream how each delivery of the batch ended.
      std::tie(b, ack) = prod.undelivered->TrackBatch(std::move(b), std::move(ack));
    }
    // On failure the entries not yet published are released with `batches`
    // when we return; the failed one was released by the queue.
    if (!prod.queueProducer->Publish(ctx, std::move(b), std::move(ack))) {
      if (undelivered_) {
        for (int64_t j = i + 1; j < batches.Count(); j++) {
          const domain::BatchEntry& rest = batches.Get(j);
          if (rest.batch) undelivered_->AddDropped(rest.batch->Info().Count);
        }
      }
      return false;
    }
    if (published_) published_->Add(static_cast<uint64_t>(size), static_cast<uint64_t>(events));
  }
  s_->mailbox.Send(ctx, msgDataSubmit{shared_from_this(), stillHeld});
  return true;
}

bool pipeline::Done() {
  rt::OneShot<bool> resp;
  bool last = true;
  // The loop answers every Done it has taken, even the ones it drains while
  // ending, so waiting without a deadline is safe. A refused send means the
  // loop has ended already.
  if (s_->mailbox.Send(rt::Context::Background(), msgPipelineDone{shared_from_this(), resp})) {
    last = resp.Get(rt::Context::Background()).value_or(true);
  }
  // The loop ends right after answering true: leave no thread behind.
  if (last) s_->Join();
  return last;
}

}  // namespace pivra::schedulerone::detail
