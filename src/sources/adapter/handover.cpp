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
    if (!closed_ && !ctx.Done() && offers_.empty() && room_ > 0) {
      // Room the pump has: the batch is its own from here on.
      const int64_t size = domain::BatchSize(o.batch);
      room_ -= size;
      accepted_.push_back({std::move(o.batch), o.identity, std::move(o.success), size});
      if (pumpWaiting_) pumpCv_.notify_one();
      return true;
    }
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
  std::vector<publishRequest> unpumped;  // the pump ended before taking them
  std::lock_guard lk(mu_);
  closed_ = true;
  finished_ = true;
  room_ = 0;
  unpumped.swap(accepted_);
  // Unanswered requests hold their pipeline, which holds this adapter.
  dropped.swap(requests_);
  offerCv_.notify_all();
}

std::optional<handover::Work> handover::WaitForWork(const rt::Context& ctx, bool ended, int64_t room) {
  std::unique_lock lk(mu_);
  // Batches taken for the pump since its last call count against its room.
  int64_t left = room;
  for (const publishRequest& r : accepted_) left -= r.size;
  room_ = ended ? 0 : left;
  // A batch taken for the pump is its own whatever happened since.
  auto canTake = [&] { return !accepted_.empty() || (!ended && room_ > 0 && !closed_ && !offers_.empty()); };
  pumpWaiting_ = true;
  const bool woken =
      pumpCv_.wait(lk, ctx.StopToken(), [&] { return !requests_.empty() || canTake() || (!ended && closed_); });
  pumpWaiting_ = false;
  if (!woken) return std::nullopt;
  Work w;
  w.taken = std::move(accepted_);
  accepted_.clear();
  if (!requests_.empty()) {
    w.request = std::move(requests_.front());
    requests_.pop_front();
    return w;
  }
  if (!w.taken.empty() || canTake()) {
    // Everything already waiting, in one step, while there is room.
    int64_t bytes = 0;
    const bool offered = !offers_.empty();
    while (!ended && !closed_ && bytes < room_ && !offers_.empty()) {
      offer* o = offers_.front();
      offers_.pop_front();
      const int64_t size = domain::BatchSize(o->batch);
      w.taken.push_back({std::move(o->batch), o->identity, std::move(o->success), size});
      bytes += size;
      o->taken = true;
    }
    room_ = std::max<int64_t>(0, room_ - bytes);
    if (offered) offerCv_.notify_all();
    return w;
  }
  w.closed = true;
  return w;
}

}  // namespace pivra::adapter::detail
