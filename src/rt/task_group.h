// TaskGroup: named tasks, each on a thread of its own, that live and die
// together.
//
// The first task to fail (return an error, or throw) cancels the group's
// context so the others wind down; Wait joins them all and returns that first
// error. The destructor cancels and joins, so no task outlives its group: a
// component that starts tasks has joined them all before it returns. Tasks
// are registered in the task registry (see tasks.h) under their names.
//
// Use it for long-lived loops and long blocking calls; short actors that are
// idle most of the time belong on an Executor's Strand instead.
//
// Thread-safety: Go may be called from any thread, including from the group's
// own tasks. Wait and the destructor belong to the owner and must not be
// called from one of the group's tasks (a task cannot join itself).
#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <string>

#include "rt/context.h"
#include "x/error.h"

namespace pivra::rt {

class TaskGroup {
 public:
  using Task = std::move_only_function<Error(rt::Context)>;

  // The group's context is a child of `parent`: cancelling the parent cancels
  // the tasks too.
  explicit TaskGroup(const rt::Context& parent);
  // Cancels the group's context and joins every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn(Context()) on a new thread named `name` (cut to 15 bytes, the
  // kernel's limit). An exception escaping fn fails the group with
  // "task \"name\" panicked: ...". A task started after Wait returned gets a
  // cancelled context and is joined by the destructor.
  void Go(std::string name, Task fn, std::source_location loc = std::source_location::current());

  // Blocks until every task has returned, cancels the group's context, and
  // returns the first error (no error when all succeeded).
  Error Wait(std::source_location loc = std::source_location::current());

  // The context the tasks run with.
  const rt::Context& Context() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace pivra::rt
