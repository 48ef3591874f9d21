// Cancellation must reach a task parked in any of the runtime's waiting
// primitives, and the task registry must show where it is parked meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <signal.h>

#include "rt/context.h"
#include "rt/mailbox.h"
#include "rt/oneshot.h"
#include "rt/signals.h"
#include "rt/task_group.h"
#include "test_util.h"

namespace pivra::rt {
namespace {

using namespace std::chrono_literals;
using testing::EventuallyWaiting;
using testing::FindTask;

struct Case {
  const char* name;
  const char* waitsOn;
  // Blocks until ctx ends; true when the wait ended the way a cancelled wait should.
  std::function<bool(const Context&)> block;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CancelReaches : public ::testing::TestWithParam<Case> {};

TEST_P(CancelReaches, TaskParkedInPrimitive) {
  const Case& c = GetParam();
  auto clock = std::make_shared<FakeClock>();
  auto [root, cancel] = WithCancel(WithClock(Context::Background(), clock));
  std::atomic<int> outcome{-1};
  TaskGroup g(root);
  g.Go(c.name, [&](Context ctx) {
    outcome = c.block(ctx) ? 1 : 0;
    return Error();
  });

  ASSERT_TRUE(EventuallyWaiting(c.name, c.waitsOn)) << "never parked on " << c.waitsOn;
  auto t = FindTask(c.name);
  EXPECT_NE(t->waitingAt.find("tests/rt/cancel_test.cpp:"), std::string::npos) << t->waitingAt;
  EXPECT_NE(t->startedAt.find("tests/rt/cancel_test.cpp:"), std::string::npos) << t->startedAt;
  EXPECT_EQ(outcome.load(), -1);

  cancel();
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(outcome.load(), 1);
  EXPECT_FALSE(FindTask(c.name)) << "a finished task stays registered";
}

// Waits the way a task that only runs until it is told to stop does.
bool WaitDone(const Context& ctx) {
  WaitPoint wp("context done");
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  return !cv.wait(lk, ctx.StopToken(), [] { return false; }) && ctx.Done();
}

std::vector<Case> Cases() {
  return {
      {"mbox-receive", "mailbox receive",
       [](const Context& ctx) {
         Mailbox<int> box;
         return !box.Receive(ctx).has_value();
       }},
      {"mbox-send-full", "mailbox send",
       [](const Context& ctx) {
         Mailbox<int> box(1);
         if (!box.TrySend(1)) return false;
         return !box.Send(ctx, 2) && box.TryReceive() == 1 && !box.TryReceive();
       }},
      {"oneshot-get", "oneshot get",
       [](const Context& ctx) {
         OneShot<int> reply;
         return !reply.Get(ctx).has_value();
       }},
      {"sleep-fake", "sleep", [](const Context& ctx) { return SleepFor(ctx, 1h) == ErrCanceled; }},
      // "Forever" on the wall clock must not wrap around into the past.
      {"sleep-forever", "sleep",
       [](const Context& ctx) { return SleepFor(WithClock(ctx, nullptr), Duration::max()) == ErrCanceled; }},
      {"signal-wait", "signal wait",
       [](const Context& ctx) {
         auto hub = SignalHub::Open();
         if (!hub) return false;
         auto sub = (*hub)->Subscribe({SIGHUP});
         return !sub.Wait(ctx).has_value();
       }},
      {"context-done", "context done", &WaitDone},
      {"group-wait", "task group wait",
       [](const Context& ctx) {
         TaskGroup inner(ctx);
         inner.Go("inner", [](Context c) { return WaitDone(c) ? c.Err() : Error::New("woke early"); });
         return inner.Wait() == ErrCanceled;
       }},
  };
}

INSTANTIATE_TEST_SUITE_P(Primitives, CancelReaches, ::testing::ValuesIn(Cases()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace pivra::rt
