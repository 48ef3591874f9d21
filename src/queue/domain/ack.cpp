#include "queue/domain/ack.h"

#include "rt/tasks.h"

namespace pivra::queue {

void AckSignal::Notify() {
  {
    std::lock_guard lk(mu_);
    rung_ = true;
  }
  cv_.notify_one();
}

bool AckSignal::Wait(std::stop_token stop, std::source_location loc) {
  std::unique_lock lk(mu_);
  if (!rung_) {
    rt::WaitPoint wp("ack signal", loc);
    cv_.wait(lk, stop, [&] { return rung_; });
  }
  if (!rung_) return false;
  rung_ = false;
  return true;
}

void AckInfo::Acknowledge() {
  // The exchange makes a repeated ACK a no-op: the flag of this unit is the
  // only thing it can touch.
  if (acked_.exchange(true, std::memory_order_acq_rel)) return;
  signal_->Notify();
}

}  // namespace pivra::queue
