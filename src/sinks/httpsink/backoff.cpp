#include "sinks/httpsink/backoff.h"

#include <cmath>

namespace pivra::httpsink {

rt::Duration exponentialBackoff(int attempt) {
  const double ns = std::pow(2.0, attempt) * 1e9;
  // Compared in floating point: a large attempt overflows any integer.
  if (!(ns >= 0) || ns > static_cast<double>(kMaxBackoff.count())) return kMaxBackoff;
  return rt::Duration(static_cast<int64_t>(ns));
}

waitOrCancelTimer::waitOrCancelTimer() : st_(std::make_shared<state>()) {}

waitOrCancelTimer::~waitOrCancelTimer() = default;

bool waitOrCancelTimer::wait(const rt::Context& ctx, rt::Duration d) {
  {
    std::lock_guard lk(st_->mu);
    st_->fired = false;
  }
  if (!timer_) {
    timer_ = ctx.GetClock().AfterFunc(d, [st = st_] {
      std::lock_guard lk(st->mu);
      st->fired = true;
      st->cv.notify_all();
    });
  } else {
    timer_->Reset(d);
  }
  std::unique_lock lk(st_->mu);
  if (st_->cv.wait(lk, ctx.StopToken(), [&] { return st_->fired; })) return false;
  lk.unlock();
  // A tick that came after all is dropped by the next wait's reset of `fired`.
  timer_->Stop();
  return true;
}

}  // namespace pivra::httpsink
