#include "sources/adapter/handover.h"

#include <algorithm>
#include <utility>

#include "rt/tasks.h"

namespace pivra::adapter::detail {

bool handover::Offer(const rt::Context& ctx, domain::EventBatchPtr batch, int64_t identity,
                     domain::AckFunc success) {
  offer o{std::move(batch), identity, std::move(success)};
  {
    std::unique_lock lk(mu_);
    if (!closed_ && !ctx.Done()) {
      offers_.push_back(&o);
      pumpCv_.notify_one();
      rt::WaitPoint wp("adapter hand-over");
      offerCv_.wait(lk, ctx.StopToken(), [&] { return o.taken || closed_; });
      // A take and a cancellation at the same moment: the take wins.
      if (o.taken) return true;
      offers_.erase(std::find(offers_.begin(), offers_.end(), &o));
    }
  }
  // Refused: the batch and its callback go with `o`, outside the lock.
  return false;
}

void handover::Request(int64_t data, std::shared_ptr<interfaces::ProduceHandle> handle) {
  std::lock_guard lk(mu_);
  if (finished_) return;  // released with `handle` after the lock
  requests_.push_back({data, std::move(handle)});
  pumpCv_.notify_one();
}

void handover::CloseOffers() {
  std::lock_guard lk(mu_);
  closed_ = true;
  pumpCv_.notify_all();
  offerCv_.notify_all();
}

void handover::Finish() {
  std::deque<produceRequest> dropped;
  std::lock_guard lk(mu_);
  closed_ = true;
  finished_ = true;
  // Unanswered requests hold their pipeline, which holds this adapter.
  dropped.swap(requests_);
  offerCv_.notify_all();
}

std::optional<handover::Work> handover::WaitForWork(const rt::Context& ctx, bool ended, int64_t room) {
  std::unique_lock lk(mu_);
  auto canTake = [&] { return !ended && room > 0 && !closed_ && !offers_.empty(); };
  if (!pumpCv_.wait(lk, ctx.StopToken(), [&] { return !requests_.empty() || canTake() || (!ended && closed_); })) {
    return std::nullopt;
  }
  Work w;
  if (!requests_.empty()) {
    w.request = std::move(requests_.front());
    requests_.pop_front();
    return w;
  }
  if (canTake()) {
    int64_t bytes = 0;
    // Everything already waiting, in one step, while there is room.
    while (bytes < room && !offers_.empty()) {
      offer* o = offers_.front();
      offers_.pop_front();
      const int64_t size = domain::BatchSize(o->batch);
      w.taken.push_back({std::move(o->batch), o->identity, std::move(o->success), size});
      bytes += size;
      o->taken = true;
    }
    offerCv_.notify_all();
    return w;
  }
  w.closed = true;
  return w;
}

}  // namespace pivra::adapter::detail
