/*
 * Checks how contexts end and what they carry: cancellation and deadlines pass down to derived
 * contexts and never up, values are looked up along the chain, and the first cause of an end
 * stays. Functions registered with AfterDone, sleeps on the context's clock and a pollable
 * descriptor all react to that end. Deadlines and sleeps run on a fake clock, so the tests move
 * time themselves.
 */
#include "rt/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include "rt/context_wake.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace pivra::rt {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesDescendantsNotAncestors) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  // The value context in between shows that cancellation passes through a link that has no cancel
  // function of its own.
  auto [grandchild, cancelGrandchild] = WithCancel(WithValue(child, ContextKey<int>{"k"}, std::make_shared<int>(1)));
  (void)cancelGrandchild;

  cancelChild();
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(parent.Err());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), ErrCanceled);
  cancelParent();
  EXPECT_EQ(parent.Err(), ErrCanceled);
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, ValuesAreFoundAlongTheChainAndShadowed) {
  static const ContextKey<std::string> kName{"name"};
  static const ContextKey<int> kOther{"other"};
  auto a = WithValue(Context::Background(), kName, std::make_shared<std::string>("a"));
  auto [b, cancel] = WithCancel(a);
  auto c = WithValue(b, kName, std::make_shared<std::string>("c"));
  EXPECT_EQ(*b.Value(kName), "a");
  EXPECT_EQ(*c.Value(kName), "c");
  // A key that was never set gives a null pointer, so callers must check before using the value.
  EXPECT_EQ(c.Value(kOther), nullptr);
  cancel();
  EXPECT_TRUE(c.Done());  // value contexts share their parent's cancellation
}

TEST(Context, WithoutCancelKeepsTheValuesButNotTheCancellation) {
  static const ContextKey<std::string> kName{"name"};
  auto clock = std::make_shared<FakeClock>();
  auto [parent, cancelParent] = WithTimeout(WithValue(WithClock(Context::Background(), clock), kName,
                                                      std::make_shared<std::string>("p")),
                                            10s);
  const Context detached = WithoutCancel(parent);
  auto [child, cancelChild] = WithCancel(detached);
  EXPECT_EQ(*child.Value(kName), "p");
  EXPECT_EQ(&child.GetClock(), clock.get());
  // The 10 s deadline is dropped along with the cancellation, while the value and the clock are
  // still found through the parent.
  EXPECT_FALSE(child.Deadline().has_value());

  cancelParent();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(child.Done());
  cancelChild();
  EXPECT_EQ(child.Err(), ErrCanceled);
  // Cancelling the child must not travel up into the detached context.
  EXPECT_FALSE(detached.Done());
}

TEST(Context, DeadlineOnTheContextsClock) {
  auto clock = std::make_shared<FakeClock>();
  auto base = WithClock(Context::Background(), clock);
  auto [ctx, cancel] = WithTimeout(base, 10s);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), clock->Now() + 10s);
  clock->Advance(9s);
  EXPECT_FALSE(ctx.Done());
  // 9 s + 1 s lands exactly on the 10 s deadline, so reaching it is enough to end the context.
  clock->Advance(1s);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);  // the first cause stays

  // A child inherits the earlier deadline and its error.
  auto [p, pc] = WithTimeout(base, 1s);
  // The child asks for an hour but can't outlast its parent, so it gets the parent's 1 s deadline
  // and ends with it.
  auto [c, cc] = WithTimeout(p, 1h);
  EXPECT_EQ(c.Deadline(), p.Deadline());
  clock->Advance(1s);
  EXPECT_EQ(c.Err(), ErrDeadlineExceeded);
  // A deadline already in the past ends the context on creation, without any advance of the clock.
  auto [late, lc] = WithDeadline(base, clock->Now() - 1s);
  EXPECT_EQ(late.Err(), ErrDeadlineExceeded);
}

TEST(Context, AfterDoneRunsSynchronouslyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> order;
  // The returned handle is dropped at once and the function still runs, so only an explicit Stop
  // unregisters it.
  AfterDone(ctx, [&] { order.push_back("first:" + ctx.Err().Message()); });
  auto h = AfterDone(ctx, [&] { order.push_back("stopped"); });
  EXPECT_TRUE(h.Stop());
  cancel();
  ASSERT_EQ(order.size(), 1u);  // before cancel() returned
  EXPECT_EQ(order[0], "first:context canceled");
  // The context has already ended, so AfterDone runs the function itself before it returns.
  AfterDone(ctx, [&] { order.push_back("late"); });
  EXPECT_EQ(order.back(), "late");
  cancel();
  // The two entries are "first" and "late"; a repeated cancel runs nothing again.
  EXPECT_EQ(order.size(), 2u);
}

TEST(Context, AfterDoneStopThroughAValueContextThatIsGone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  // The value context is a temporary that is gone after this line, so Stop must reach the
  // registration without it.
  auto h = AfterDone(WithValue(ctx, ContextKey<int>{"v"}, std::make_shared<int>(1)), [&] { ran = true; });
  EXPECT_TRUE(h.Stop());
  cancel();
  EXPECT_FALSE(ran);
}

// Stop while Cancel is busy with another function: the result must say
// whether this function runs.
TEST(Context, AfterDoneStopDuringCancelTellsWhetherTheFunctionRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto block = [&] {
    std::unique_lock lk(mu);
    if (entered) return;  // only the first one to run holds Cancel up
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  // One blocker on each side, whichever order Cancel runs them in.
  AfterDone(ctx, block);
  std::atomic<bool> ran{false};
  auto h = AfterDone(ctx, [&] { ran = true; });
  AfterDone(ctx, block);
  std::thread canceller([cancel = cancel] { cancel(); });
  {
    std::unique_lock lk(mu);
    // Waits until Cancel is inside the first blocker. The wait in there gives up mu, which is what
    // lets this thread go on.
    cv.wait(lk, [&] { return entered; });
  }
  // Stop has to return while Cancel is held up: the blocker is only released further down, so a
  // Stop that waited for Cancel would hang.
  const bool prevented = h.Stop();
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  canceller.join();
  // The function sits between two blockers, so whichever end Cancel starts from, it can't have
  // been reached yet and Stop must have removed it.
  EXPECT_TRUE(prevented);
  EXPECT_FALSE(ran.load());
}

TEST(Context, AfterDoneOfADerivedContextRunsWhenAncestorIsCancelled) {
  auto [root, cancel] = WithCancel(Context::Background());
  auto [mid, midCancel] = WithCancel(root);
  auto leaf = WithValue(mid, ContextKey<int>{"x"}, std::make_shared<int>(0));
  std::atomic<int> ran{0};
  AfterDone(leaf, [&] { ran++; });
  std::thread t([cancel = cancel] { cancel(); });
  t.join();
  EXPECT_EQ(ran.load(), 1);
  // The function already ran when root ended, so cancelling the middle context afterwards must not
  // run it a second time.
  midCancel();
  EXPECT_EQ(ran.load(), 1);
}

TEST(Context, SleepForWakesOnTimeOrCancel) {
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = WithCancel(WithClock(Context::Background(), clock));
  Error slept = Error::New("unset");
  std::thread t([&, ctx = ctx] { slept = SleepFor(ctx, 5s); });
  // The sleeper must have armed its timer before time moves. Advancing earlier would start its 5 s
  // from the later time, and nothing would wake it.
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(5s);
  t.join();
  // An empty error means the full time was slept. Starting from "unset" shows that the thread
  // really stored a result.
  EXPECT_FALSE(slept);

  std::thread t2([&, ctx = ctx] { slept = SleepFor(ctx, 5s); });
  ASSERT_TRUE(clock->WaitForWaiters(1));
  cancel();
  t2.join();
  EXPECT_EQ(slept, ErrCanceled);
  // A cancelled sleep must take its timer off the clock, not leave it to fire later.
  EXPECT_EQ(clock->Waiters(), 0u);
}

TEST(Context, ConcurrentCancelAndDerive) {
  for (int round = 0; round < 50; round++) {
    auto [root, cancel] = WithCancel(Context::Background());
    std::atomic<int> done{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++) {
      ts.emplace_back([&, root = root] {
        for (int j = 0; j < 50; j++) {
          auto [c, cc] = WithCancel(root);
          AfterDone(c, [&] { done++; });
          // Odd children cancel themselves while the main thread may be cancelling root, so both
          // paths can meet on one child; even ones are left to root.
          if (j % 2) cc();
        }
      });
    }
    cancel();
    for (auto& t : ts) t.join();
    EXPECT_TRUE(root.Done());
  }
}

// The descriptor wakes a poll when the context ends on another thread, and
// is readable at once for a context that had already ended.
TEST(ContextWake, ReadableOnceTheContextEnds) {
  auto readable = [](const ContextWake& w, int timeoutMs) {
    pollfd p{w.fd(), POLLIN, 0};
    // A timeout of 0 only looks at the current state, while a larger one is the longest wait; poll
    // returns as soon as the descriptor is readable.
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    const ContextWake wake(ctx);
    ASSERT_GE(wake.fd(), 0);
    EXPECT_FALSE(readable(wake, 0));
    std::thread canceller([&cancel] { cancel(); });
    EXPECT_TRUE(readable(wake, 10'000));
    canceller.join();
  }
  const ContextWake late(ctx);
  EXPECT_TRUE(readable(late, 0));
}

}  // namespace
}  // namespace pivra::rt
