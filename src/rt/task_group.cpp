#include "rt/task_group.h"

#include <pthread.h>

#include <exception>
#include <mutex>
#include <system_error>
#include <tuple>
#include <thread>
#include <vector>

#include "rt/tasks.h"
#include "x/gofmt.h"

namespace pivra::rt {

struct TaskGroup::State {
  rt::Context ctx;
  CancelFunc cancel;
  std::mutex mu;
  Error err;                         // guarded by mu; the first failure
  std::vector<std::thread> threads;  // guarded by mu; started and not yet joined

  void Fail(Error e) {
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = std::move(e);
    }
    cancel();
  }
};

TaskGroup::TaskGroup(const rt::Context& parent) : s_(std::make_unique<State>()) {
  std::tie(s_->ctx, s_->cancel) = WithCancel(parent);
}

TaskGroup::~TaskGroup() {
  s_->cancel();
  Wait();
}

const rt::Context& TaskGroup::Context() const { return s_->ctx; }

void TaskGroup::Go(std::string name, Task fn, std::source_location loc) {
  State* s = s_.get();
  auto body = [s, name, fn = std::move(fn), loc]() mutable {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    TaskScope scope(name, loc);
    Error err;
    try {
      err = fn(s->ctx);
    } catch (const std::exception& e) {
      err = Errorf("task {} panicked: {}", x::Quote(name), e.what());
    } catch (...) {
      err = Errorf("task {} panicked: unknown exception", x::Quote(name));
    }
    // Runs the task's captures' destructors inside the task, not at join.
    fn = nullptr;
    if (err) s->Fail(std::move(err));
  };
  // The lock keeps Wait from missing a thread that is being started.
  std::unique_lock lk(s->mu);
  try {
    s->threads.emplace_back(std::move(body));
  } catch (const std::system_error& e) {
    lk.unlock();
    s->Fail(Errorf("could not start task {}: {}", x::Quote(name), e.what()));
  }
}

Error TaskGroup::Wait(std::source_location loc) {
  WaitPoint wp("task group wait", loc);
  // Tasks may start siblings while we join, so join until none is left.
  for (;;) {
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(s_->mu);
      ts.swap(s_->threads);
    }
    if (ts.empty()) break;
    for (auto& t : ts) t.join();
  }
  s_->cancel();
  std::lock_guard lk(s_->mu);
  return s_->err;
}

}  // namespace pivra::rt
