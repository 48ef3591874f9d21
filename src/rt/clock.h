// Clocks and timers.
//
// Every timer, ticker, back-off and restart delay in the agent comes from the
// clock carried by a Context (rt::GetClock), so tests can swap in a FakeClock
// and never sleep through real time.
//
// Thread-safety: all methods may be called from any thread. Timer functions
// run on the wall clock's timer thread, or on the thread that calls
// FakeClock::Advance; they must be short and must not block (post work to a
// strand or a mailbox instead).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace pivra::rt {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A pending call of a function. Destroying the handle stops the timer and, when
// its function is running on another thread, waits for it to return.
class Timer {
 public:
  virtual ~Timer() = default;
  // Stops the timer; true when it was pending (its function will not run).
  virtual bool Stop() = 0;
  // Re-arms the timer to fire after d; true when it was still pending.
  virtual bool Reset(Duration d) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Calls fn once, d from now. A d of zero or less fires as soon as possible.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  Duration Since(Time t) const { return Now() - t; }
};

// The process-wide wall clock; timers fire on one timer thread.
Clock& WallClock();

namespace detail {
class TimerQueue;
}

// A clock that moves only when told to.
class FakeClock : public Clock {
 public:
  // Starts at 2024-01-01T00:00:00Z unless told otherwise.
  FakeClock();
  explicit FakeClock(Time start);
  ~FakeClock() override;

  Time Now() const override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves the time forward by d, firing every timer that falls due, in order
  // of their due times, with Now() set to each timer's due time while it runs.
  // Timers armed by those functions fire too when they fall due within d.
  void Advance(Duration d);
  // Blocks until at least n timers are pending (code under test is parked on
  // this clock). Gives up after `patience` of real time and returns false.
  bool WaitForWaiters(size_t n, std::chrono::milliseconds patience = std::chrono::seconds(10));
  // The number of pending timers.
  size_t Waiters() const;

 private:
  std::shared_ptr<detail::TimerQueue> q_;
};

}  // namespace pivra::rt
