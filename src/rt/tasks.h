// Task registry: which long-lived threads exist and what each is waiting on.
//
// Every TaskGroup task is registered by the group; any other thread may opt in
// with a TaskScope. The runtime's waiting primitives (mailboxes, one-shots,
// SleepFor, TaskGroup::Wait, signal waits) mark where a registered thread is
// parked with a WaitPoint, so a shut-down that has to give up can log what
// every task was stuck on (DumpTasks).
//
// A WaitPoint on a thread without a task costs one thread-local load.
//
// Thread-safety: TaskScope and WaitPoint are RAII objects of the thread that
// creates them (create and destroy them on that thread, nested properly).
// DumpTasks may be called from any thread.
#pragma once

#include <source_location>
#include <string>
#include <vector>

namespace pivra::rt {

struct TaskInfo {
  std::string name;
  std::string startedAt;  // "file:line" where the task was started
  std::string waitingOn;  // what it waits on ("mailbox receive"); empty while running
  std::string waitingAt;  // "file:line" of that wait; empty while running
  long threadID = 0;      // the kernel's thread id, as /proc and debuggers show it
};

// The registered tasks, oldest first.
std::vector<TaskInfo> DumpTasks();

namespace detail {
struct TaskRecord;
// The innermost task of this thread, or null.
extern constinit thread_local TaskRecord* currentTask;
}  // namespace detail

// Registers the calling thread as a task for the scope's lifetime.
class TaskScope {
 public:
  explicit TaskScope(std::string name, std::source_location loc = std::source_location::current());
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  detail::TaskRecord* rec_;
};

// Marks the current task as waiting on `what` (a string literal) at `loc` for
// the scope's lifetime. Waits nest: leaving one restores the outer one.
class WaitPoint {
 public:
  explicit WaitPoint(const char* what, std::source_location loc = std::source_location::current()) {
    if (detail::currentTask != nullptr) Enter(what, loc);
  }
  ~WaitPoint() {
    if (rec_ != nullptr) Leave();
  }
  WaitPoint(const WaitPoint&) = delete;
  WaitPoint& operator=(const WaitPoint&) = delete;

 private:
  void Enter(const char* what, const std::source_location& loc);
  void Leave();

  detail::TaskRecord* rec_ = nullptr;
  const char* prevWhat_ = nullptr;
  std::source_location prevLoc_;
};

}  // namespace pivra::rt
