/*
 * Tests how a group of tasks ends: by success, by a first error, by an exception or by its
 * destructor. Tasks are parked on a mailbox, a one-shot or a fake clock, and the tests wait until
 * the registry or the clock shows them there before triggering the end, so the outcome does not
 * hang on thread timing. Results that tasks write to plain locals are read only after Wait has
 * joined them.
 */
#include "rt/task_group.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "rt/mailbox.h"
#include "rt/oneshot.h"
#include "test_util.h"

namespace pivra::rt {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::EventuallyWaiting;
using testing::FindTask;

TEST(TaskGroup, FirstFailureCancelsTheRestAndWaitReturnsIt) {
  const Error errBroken = Error::New("broken");
  // Nobody advances this clock, so the one-hour sleep can end only through cancellation.
  auto clock = std::make_shared<FakeClock>();
  Mailbox<int> box;
  Error slept = Error::New("unset");
  std::atomic<bool> receiverWoke{false};

  TaskGroup g(WithClock(Context::Background(), clock));
  g.Go("tg-sleeper", [&](Context ctx) {
    slept = SleepFor(ctx, 1h);
    return slept;
  });
  g.Go("tg-receiver", [&](Context ctx) {
    if (box.Receive(ctx)) return Error::New("received a message nobody sent");
    receiverWoke = true;
    return ctx.Err();
  });
  g.Go("tg-failer", [&](Context) {
    // Fail only once both siblings are parked, so their errors come second.
    if (!clock->WaitForWaiters(1) || !EventuallyWaiting("tg-receiver", "mailbox receive")) {
      return Error::New("siblings never parked");
    }
    return errBroken;
  });

  EXPECT_EQ(g.Wait(), errBroken);
  EXPECT_EQ(slept, ErrCanceled);
  EXPECT_TRUE(receiverWoke);
  EXPECT_TRUE(g.Context().Done());
}

TEST(TaskGroup, WaitJoinsSiblingsStartedByTasksAndSucceeds) {
  OneShot<bool> release;
  std::atomic<bool> siblingDone{false};
  TaskGroup g(Context::Background());
  g.Go("tg-starter", [&](Context) {
    // The starter returns without waiting for its sibling, so Wait has to cover tasks added while
    // the group is already running.
    g.Go("tg-sibling", [&](Context ctx) {
      if (!release.Get(ctx)) return Error::New("not released");
      siblingDone = true;
      return Error();
    });
    return Error();
  });

  std::atomic<bool> waited{false};
  Error result = Error::New("unset");
  std::thread waiter([&] {
    result = g.Wait();
    waited = true;
  });
  ASSERT_TRUE(EventuallyWaiting("tg-sibling", "oneshot get"));
  // The sibling cannot end before release is set, so a true here would mean that Wait left it
  // behind.
  EXPECT_FALSE(waited);
  release.Set(true);
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(siblingDone);
  EXPECT_TRUE(g.Context().Done()) << "Wait cancels the group's context once all tasks ended";
}

TEST(TaskGroup, ExceptionsBecomeErrorsThatFailTheGroup) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string want;
  };
  // The int carries no message to quote, hence the fixed text; quotes inside a task name come out
  // escaped.
  const Case cases[] = {
      {"tg-throws", [] { throw std::runtime_error("boom"); }, R"(task "tg-throws" panicked: boom)"},
      {"tg-\"odd\"", [] { throw 42; }, R"(task "tg-\"odd\"" panicked: unknown exception)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> siblingCancelled{false};
    TaskGroup g(Context::Background());
    g.Go("tg-bystander", [&](Context ctx) {
      Mailbox<int> never;
      never.Receive(ctx);
      siblingCancelled = ctx.Done();
      return Error();
    });
    g.Go(c.name, [&](Context) -> Error {
      // The bystander must be parked before the throw, so that it is the cancellation that wakes
      // it.
      if (!EventuallyWaiting("tg-bystander", "mailbox receive")) return Error::New("bystander never parked");
      c.thrower();
      return Error();
    });
    EXPECT_EQ(g.Wait().Message(), c.want);
    EXPECT_TRUE(siblingCancelled);
  }
}

TEST(TaskGroup, TasksAreNamedAndRegistered) {
  const std::string name = "tg-a-rather-long-task-name";
  std::string threadName;
  long tid = 0;
  OneShot<bool> release;
  TaskGroup g(Context::Background());
  // Must stay directly above the Go call, whose line the registry is expected to report.
  const int line = __LINE__ + 1;
  g.Go(name, [&](Context ctx) {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    threadName = buf;
    tid = ::gettid();
    release.Get(ctx);
    return Error();
  });
  ASSERT_TRUE(EventuallyWaiting(name, "oneshot get"));
  // FindTask returns a copy, so t can still be compared after the task has ended and left the
  // registry.
  auto t = FindTask(name);
  EXPECT_EQ(t->startedAt, "tests/rt/task_group_test.cpp:" + std::to_string(line));
  release.Set(true);
  EXPECT_FALSE(g.Wait());
  // Linux thread names hold 15 characters plus the terminator, so the thread is called
  // "tg-a-rather-lon" while the registry keeps the full name.
  EXPECT_EQ(threadName, name.substr(0, 15));
  EXPECT_EQ(t->threadID, tid);
  EXPECT_FALSE(FindTask(name));
}

TEST(TaskGroup, DestructorCancelsAndJoins) {
  // Declared outside the block so that it outlives the group and can be read once the destructor
  // has joined the task.
  std::atomic<bool> finished{false};
  {
    TaskGroup g(Context::Background());
    g.Go("tg-forever", [&](Context ctx) {
      Mailbox<int> never;
      never.Receive(ctx);
      finished = true;
      return ctx.Err();
    });
    ASSERT_TRUE(EventuallyWaiting("tg-forever", "mailbox receive"));
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(FindTask("tg-forever"));
}

TEST(TaskGroup, TaskStartedAfterWaitSeesACancelledContextAndIsJoined) {
  std::atomic<bool> sawDone{false};
  {
    TaskGroup g(Context::Background());
    // With no tasks Wait returns at once without an error, yet it still cancels the context that
    // the late task receives. No second Wait follows, so the join is left to the destructor.
    EXPECT_FALSE(g.Wait());
    g.Go("tg-late", [&](Context ctx) {
      sawDone = ctx.Done();
      return Error();
    });
  }
  EXPECT_TRUE(sawDone);
}

}  // namespace
}  // namespace pivra::rt
