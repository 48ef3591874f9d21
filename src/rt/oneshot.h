// OneShot<T>: a slot for exactly one reply.
//
// The asker makes a OneShot, sends a copy along with its request (copies are
// handles to the same slot) and waits with Get; the loop that serves the
// request calls Set. The value goes to one taker: Get/TryGet move it out, and
// later calls return nullopt. The slot lives as long as any handle, so a late
// Set after the asker gave up is harmless.
//
// Thread-safety: every method may be called from any thread, on any copy.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>

#include "rt/context.h"
#include "rt/tasks.h"

namespace pivra::rt {

template <class T>
class OneShot {
 public:
  OneShot() : s_(std::make_shared<State>()) {}

  // Stores the reply and wakes the taker. Only the first call counts: later
  // ones are ignored and return false.
  bool Set(T v) const {
    std::lock_guard lk(s_->mu);
    if (s_->set) return false;
    s_->set = true;
    s_->value.emplace(std::move(v));
    s_->cv.notify_all();
    return true;
  }

  // Waits for the reply. Nullopt when ctx ends before the reply arrives, or
  // when the reply was taken already.
  std::optional<T> Get(const Context& ctx, std::source_location loc = std::source_location::current()) const {
    std::unique_lock lk(s_->mu);
    if (!s_->set) {
      WaitPoint wp("oneshot get", loc);
      if (!s_->cv.wait(lk, ctx.StopToken(), [&] { return s_->set; })) return std::nullopt;
    }
    return TakeLocked();
  }

  // The reply if it has arrived (and was not taken).
  std::optional<T> TryGet() const {
    std::lock_guard lk(s_->mu);
    return TakeLocked();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    bool set = false;          // guarded by mu
    std::optional<T> value;    // guarded by mu; empty once taken
  };

  std::optional<T> TakeLocked() const {
    std::optional<T> v = std::move(s_->value);
    s_->value.reset();
    return v;
  }

  std::shared_ptr<State> s_;
};

}  // namespace pivra::rt
