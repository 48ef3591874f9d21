#include "domain/undelivered.h"

namespace pivra::domain {

AckFunc UndeliveredEvents::Stream::Track(AckFunc ack, int64_t events) {
  uint64_t seq = 0;
  {
    std::lock_guard lk(mu_);
    seq = next_++;
    batches_.emplace_back(seq, events);
    outstanding_ += events;
  }
  return [self = shared_from_this(), seq, ack = std::move(ack)]() mutable {
    if (ack) ack();
    self->retire(seq);
  };
}

void UndeliveredEvents::Stream::retire(uint64_t seq) {
  std::lock_guard lk(mu_);
  while (!batches_.empty() && batches_.front().first <= seq) {
    outstanding_ -= batches_.front().second;
    batches_.pop_front();
  }
}

int64_t UndeliveredEvents::Stream::Outstanding() const {
  std::lock_guard lk(mu_);
  return outstanding_;
}

std::shared_ptr<UndeliveredEvents::Stream> UndeliveredEvents::NewStream() {
  auto s = std::make_shared<Stream>();
  std::lock_guard lk(mu_);
  // A stream nobody publishes on or acknowledges any more, with nothing
  // outstanding, has nothing left to say.
  std::erase_if(streams_, [](const std::shared_ptr<Stream>& old) {
    return old.use_count() == 1 && old->Outstanding() == 0;
  });
  streams_.push_back(s);
  return s;
}

int64_t UndeliveredEvents::Count() const {
  int64_t n = pending_.load(std::memory_order_relaxed) + dropped_.load(std::memory_order_relaxed);
  std::lock_guard lk(mu_);
  for (const auto& s : streams_) n += s->Outstanding();
  return n;
}

}  // namespace pivra::domain
