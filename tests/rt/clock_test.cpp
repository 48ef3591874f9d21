/*
 * Checks the timer rules of both clocks. On the fake clock time moves only through Advance, which
 * runs the due functions before it returns; on the wall clock they fire in real time. Stop and
 * Reset report whether the timer was still pending, and destroying a timer also stops it.
 */
#include "rt/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_util.h"

namespace pivra::rt {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, TimersFireOnlyOnAdvanceInDueOrder) {
  FakeClock clock;
  Time start = clock.Now();
  std::vector<std::pair<int, Duration>> fired;
  // Armed as 2 s, 1 s, 3 s, so the order seen below can come only from the due times.
  auto t2 = clock.AfterFunc(2s, [&] { fired.push_back({2, clock.Now() - start}); });
  auto t1 = clock.AfterFunc(1s, [&] { fired.push_back({1, clock.Now() - start}); });
  auto t3 = clock.AfterFunc(3s, [&] { fired.push_back({3, clock.Now() - start}); });
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(clock.Waiters(), 3u);

  clock.Advance(2500ms);
  ASSERT_EQ(fired.size(), 2u);
  // Inside a function Now() is that timer's due time, 1 s and 2 s, not the 2.5 s the advance ends
  // at.
  EXPECT_EQ(fired[0], (std::pair<int, Duration>{1, 1s}));
  EXPECT_EQ(fired[1], (std::pair<int, Duration>{2, 2s}));
  EXPECT_EQ(clock.Now() - start, 2500ms);

  EXPECT_TRUE(t3->Stop());
  EXPECT_FALSE(t3->Stop());
  clock.Advance(10s);
  EXPECT_EQ(fired.size(), 2u);
}

TEST(FakeClock, TimerArmedByATimerFiresWithinTheSameAdvance) {
  FakeClock clock;
  int ticks = 0;
  std::unique_ptr<Timer> t;
  t = clock.AfterFunc(1s, [&] {
    // Fires at 1, 2 and 3 s in the first advance, then at 4 and 5 s in the second; the fifth tick
    // doesn't arm it again.
    if (++ticks < 5) t->Reset(1s);
  });
  clock.Advance(3s);
  EXPECT_EQ(ticks, 3);
  clock.Advance(10s);
  EXPECT_EQ(ticks, 5);
  // False because the timer had already run out; the second Reset finds the one just armed and
  // returns true.
  EXPECT_FALSE(t->Reset(1s));
  EXPECT_TRUE(t->Reset(1s));
}

TEST(FakeClock, WaitForWaitersSeesTimersArmedOnOtherThreads) {
  FakeClock clock;
  std::atomic<bool> fired{false};
  std::unique_ptr<Timer> t;
  std::thread th([&] { t = clock.AfterFunc(5s, [&] { fired = true; }); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  // The join also makes sure that t has been assigned before the timer fires.
  th.join();
  clock.Advance(5s);
  EXPECT_TRUE(fired);
  EXPECT_FALSE(clock.WaitForWaiters(1, 10ms));
}

// A timer function may hold the last owner of an object with timers of the
// same clock (here through a cycle it breaks itself); that owner goes once the
// function is done, and its timers' destructors take the clock's lock.
TEST(FakeClock, ATimerFunctionMayHoldTheLastOwnerOfOtherTimers) {
  FakeClock clock;
  struct Owner {
    std::unique_ptr<Timer> self, other;
  };
  bool fired = false;
  auto o = std::make_shared<Owner>();
  o->other = clock.AfterFunc(1h, [] {});
  o->self = clock.AfterFunc(1s, [o, &fired] {
    fired = true;
    o->self.reset();
  });
  // The timer's function now holds the only reference to the Owner, which in turn holds the timer.
  o.reset();
  clock.Advance(1s);
  EXPECT_TRUE(fired);
  EXPECT_EQ(clock.Waiters(), 0u) << "the owner's other timer was stopped by its destructor";
}

TEST(WallClock, AfterFuncFiresAndStopPrevents) {
  std::atomic<int> n{0};
  auto a = WallClock().AfterFunc(1ms, [&] { n++; });
  // Adds 100, so a wrong firing would stand out from the 1 that the first timer adds.
  auto b = WallClock().AfterFunc(1h, [&] { n += 100; });
  ASSERT_TRUE(testing::Eventually([&] { return n.load() != 0; }));
  EXPECT_EQ(n.load(), 1);
  EXPECT_TRUE(b->Stop());
  EXPECT_FALSE(a->Stop());
}

TEST(WallClock, DestroyingATimerWaitsForItsRunningFunction) {
  std::atomic<bool> entered{false}, finished{false};
  auto t = WallClock().AfterFunc(0ms, [&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  while (!entered) std::this_thread::sleep_for(1ms);
  // Must block until the function has finished its 50 ms sleep, since the function still uses this
  // test's locals.
  t.reset();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace pivra::rt
