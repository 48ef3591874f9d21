/*
 * Counts events between publication and acknowledgement. A stream queues one entry per batch under
 * a rising sequence number; the acknowledgement callback retires entries from the front, while
 * Delivered reaches a single entry through the wrapper that TrackBatch put around the batch. The
 * account adds the streams' running totals to its own counters and to those of its parts. Locks
 * are taken from account to part to stream, never the other way.
 */
#include "domain/undelivered.h"

#include <algorithm>

namespace pivra::domain {

namespace {

// A batch on its way to a queue that keeps nothing, with its place in its
// stream. It only forwards: sinks read it like the batch it wraps.
class trackedBatch final : public EventBatch {
 public:
  trackedBatch(EventBatchPtr batch, std::shared_ptr<UndeliveredEvents::Stream> stream, uint64_t seq)
      : batch_(std::move(batch)), stream_(std::move(stream)), seq_(seq) {}
  domain::Event Event(int64_t i) const override { return batch_->Event(i); }
  EventBatchInfo Info() const override { return batch_->Info(); }
  int64_t Count() const override { return batch_->Count(); }
  int64_t ByteSize() const override { return batch_->ByteSize(); }

  UndeliveredEvents::Stream& stream() const { return *stream_; }
  uint64_t seq() const { return seq_; }

 private:
  const EventBatchPtr batch_;
  const std::shared_ptr<UndeliveredEvents::Stream> stream_;
  const uint64_t seq_;
};

}  // namespace

// Number and entry are made under one lock, which keeps batches_ sorted by seq for the binary
// search in delivered and the front-to-back walk in retire.
uint64_t UndeliveredEvents::Stream::track(int64_t events) {
  std::lock_guard lk(mu_);
  const uint64_t seq = next_++;
  batches_.push_back(entry{seq, events, 0});
  outstanding_ += events;
  return seq;
}

AckFunc UndeliveredEvents::Stream::ackFor(uint64_t seq, AckFunc ack) {
  // The captured self keeps the stream alive as long as the callback, and its use count above 1,
  // so NewStream does not drop it. ack runs first, outside the stream's lock.
  return [self = shared_from_this(), seq, ack = std::move(ack)]() mutable {
    if (ack) ack();
    self->retire(seq);
  };
}

AckFunc UndeliveredEvents::Stream::Track(AckFunc ack, int64_t events) {
  return ackFor(track(events), std::move(ack));
}

std::pair<EventBatchPtr, AckFunc> UndeliveredEvents::Stream::TrackBatch(EventBatchPtr batch, AckFunc ack) {
  // The count has to be read before batch is moved into the wrapper.
  const uint64_t seq = track(batch->Count());
  return {std::make_unique<trackedBatch>(std::move(batch), shared_from_this(), seq), ackFor(seq, std::move(ack))};
}

void UndeliveredEvents::Stream::retire(uint64_t seq) {
  std::lock_guard lk(mu_);
  // With batches 0, 1 and 2 waiting for 5, 3 and 4 events, acknowledging 1 removes two entries and
  // lowers outstanding_ from 12 to 4. A later callback for 0 finds 2 at the front and changes
  // nothing.
  while (!batches_.empty() && batches_.front().seq <= seq) {
    const entry& e = batches_.front();
    outstanding_ -= e.waiting;
    unconfirmed_ -= e.unconfirmed;
    batches_.pop_front();
  }
}

void UndeliveredEvents::Stream::delivered(uint64_t seq, Delivery how, int64_t events) {
  std::lock_guard lk(mu_);
  auto it = std::ranges::lower_bound(batches_, seq, {}, &entry::seq);
  // Gone: acknowledged already.
  if (it == batches_.end() || it->seq != seq) return;
  // Clamping to what still waits keeps the totals from going negative: with 10 waiting, two
  // reports of 6 take 6 and then 4.
  const int64_t n = std::clamp<int64_t>(events, 0, it->waiting);
  it->waiting -= n;
  outstanding_ -= n;
  if (how == Delivery::Abandoned) {
    it->unconfirmed += n;
    unconfirmed_ += n;
  }
}

int64_t UndeliveredEvents::Stream::Outstanding() const {
  std::lock_guard lk(mu_);
  return outstanding_;
}

int64_t UndeliveredEvents::Stream::Unconfirmed() const {
  std::lock_guard lk(mu_);
  return unconfirmed_;
}

void Delivered(const EventBatch& batch, Delivery how, int64_t events) {
  if (const auto* t = dynamic_cast<const trackedBatch*>(&batch)) t->stream().delivered(t->seq(), how, events);
}

std::shared_ptr<UndeliveredEvents::Stream> UndeliveredEvents::NewStream() {
  auto s = std::make_shared<Stream>();
  std::lock_guard lk(mu_);
  // A stream nobody publishes on or acknowledges any more, with nothing
  // outstanding, has nothing left to say.
  std::erase_if(streams_, [](const std::shared_ptr<Stream>& old) {
    // A use count of 1 is the list's own reference; callbacks and tracked batches hold the others.
    return old.use_count() == 1 && old->Outstanding() == 0 && old->Unconfirmed() == 0;
  });
  streams_.push_back(s);
  return s;
}

std::shared_ptr<UndeliveredEvents> UndeliveredEvents::NewPart() {
  auto p = std::make_shared<UndeliveredEvents>(readAgain_);
  std::lock_guard lk(mu_);
  // A part nobody publishes through any more, with nothing left in it, has
  // nothing left to say either.
  std::erase_if(parts_, [](const std::shared_ptr<UndeliveredEvents>& old) {
    return old.use_count() == 1 && old->Count() == 0 && old->Unconfirmed() == 0;
  });
  parts_.push_back(p);
  return p;
}

int64_t UndeliveredEvents::Count() const {
  // The counters and streams are read one after another, so a total taken while events move is not
  // a single snapshot.
  int64_t n = pending_.load(std::memory_order_relaxed) + dropped_.load(std::memory_order_relaxed) +
              behind_.load(std::memory_order_relaxed);
  std::lock_guard lk(mu_);
  for (const auto& s : streams_) n += s->Outstanding();
  for (const auto& p : parts_) n += p->hasLeft() ? 0 : p->Count();
  return n;
}

int64_t UndeliveredEvents::Unconfirmed() const {
  int64_t n = 0;
  std::lock_guard lk(mu_);
  for (const auto& s : streams_) n += s->Unconfirmed();
  for (const auto& p : parts_) n += p->hasLeft() ? 0 : p->Unconfirmed();
  return n;
}

int64_t UndeliveredEvents::Left() const {
  int64_t n = 0;
  std::lock_guard lk(mu_);
  for (const auto& p : parts_) n += p->hasLeft() ? p->Count() + p->Unconfirmed() : 0;
  return n;
}

}  // namespace pivra::domain
