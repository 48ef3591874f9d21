/*
 * Checks what the task registry reports while scopes and wait points open and close on a thread.
 * Both nest like a stack: a wait point shows on the innermost task, and ending it brings back the
 * wait around it. The tests read the state back through registry snapshots.
 */
#include "rt/tasks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "test_util.h"

namespace pivra::rt {
namespace {

using testing::FindTask;

TEST(TaskRegistry, ScopesAndWaitPointsNest) {
  {
    WaitPoint unregistered("nothing");  // no task on this thread: no effect
  }
  std::thread t([] {
    // Holds the number of the next line, where the scope is built; keep the two adjacent.
    const int outerLine = __LINE__ + 1;
    TaskScope outer("reg-outer");
    auto o = FindTask("reg-outer");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->startedAt, "tests/rt/tasks_test.cpp:" + std::to_string(outerLine));
    EXPECT_EQ(o->threadID, ::gettid());
    EXPECT_EQ(o->waitingOn, "");
    EXPECT_EQ(o->waitingAt, "");
    {
      const int line = __LINE__ + 1;
      WaitPoint first("first wait");
      EXPECT_EQ(FindTask("reg-outer")->waitingOn, "first wait");
      EXPECT_EQ(FindTask("reg-outer")->waitingAt, "tests/rt/tasks_test.cpp:" + std::to_string(line));
      {
        WaitPoint second("second wait");
        EXPECT_EQ(FindTask("reg-outer")->waitingOn, "second wait");
      }
      EXPECT_EQ(FindTask("reg-outer")->waitingOn, "first wait");
      {
        TaskScope inner("reg-inner");  // waits now belong to the inner task
        WaitPoint third("third wait");
        EXPECT_EQ(FindTask("reg-inner")->waitingOn, "third wait");
        EXPECT_EQ(FindTask("reg-outer")->waitingOn, "first wait");
      }
      EXPECT_FALSE(FindTask("reg-inner"));
      // With the inner task gone, new waits count for the outer one again, here on top of the
      // first.
      WaitPoint fourth("fourth wait");
      EXPECT_EQ(FindTask("reg-outer")->waitingOn, "fourth wait");
    }
    EXPECT_EQ(FindTask("reg-outer")->waitingOn, "");
  });
  t.join();
  EXPECT_FALSE(FindTask("reg-outer"));
}

TEST(TaskRegistry, DumpListsTasksOldestFirst) {
  TaskScope a("reg-a");
  TaskScope b("reg-b");
  {
    TaskScope c("reg-c");
  }
  TaskScope d("reg-d");
  // Other tasks may be registered in this process, so only the test's own prefix is compared. The
  // ended reg-c must vanish without disturbing the order of the rest.
  std::vector<std::string> names;
  for (auto& t : DumpTasks()) {
    if (t.name.starts_with("reg-")) names.push_back(t.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"reg-a", "reg-b", "reg-d"}));
}

}  // namespace
}  // namespace pivra::rt
