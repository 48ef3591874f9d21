// The delays between delivery attempts and the wait that a shut-down cuts
// short.
//
// Delays grow exponentially and are capped at five minutes: a sink retries
// for ever, so an endpoint that is down for hours sees one attempt per worker
// every five minutes. Waits run on the clock of the caller's context, so tests
// drive them with a FakeClock.
//
// Thread-safety: exponentialBackoff is pure. A waitOrCancelTimer belongs to
// one worker and is used by one thread at a time.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "rt/clock.h"
#include "rt/context.h"

namespace pivra::httpsink {

inline constexpr rt::Duration kMaxBackoff = std::chrono::seconds(300);

// 2^attempt seconds: 2 s after the first attempt, then 4, 8, ... 256 s, and
// 300 s from the ninth attempt on.
rt::Duration exponentialBackoff(int attempt);

class waitOrCancelTimer {
 public:
  waitOrCancelTimer();
  ~waitOrCancelTimer();
  waitOrCancelTimer(const waitOrCancelTimer&) = delete;
  waitOrCancelTimer& operator=(const waitOrCancelTimer&) = delete;

  // Waits `d` on ctx's clock; true when ctx ended first. The timer is made at
  // the first wait and re-armed for later ones.
  bool wait(const rt::Context& ctx, rt::Duration d);

 private:
  struct state {
    std::mutex mu;
    std::condition_variable_any cv;
    bool fired = false;  // guarded by mu
  };
  std::shared_ptr<state> st_;
  // Declared after st_: destroying it stops the timer before the state goes.
  std::unique_ptr<rt::Timer> timer_;
};

}  // namespace pivra::httpsink
