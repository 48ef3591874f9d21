#include "rt/tasks.h"

#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

namespace pivra::rt {
namespace detail {

struct TaskRecord {
  std::string name;
  std::source_location started;
  long tid = 0;
  TaskRecord* outer = nullptr;  // the thread's task before this scope began

  // The wait point is written by the owning thread and read by DumpTasks.
  std::mutex mu;
  const char* what = nullptr;  // guarded by mu
  std::source_location where;  // guarded by mu

  // Registry links, guarded by the registry's mutex.
  TaskRecord* prev = nullptr;
  TaskRecord* next = nullptr;
};

constinit thread_local TaskRecord* currentTask = nullptr;

}  // namespace detail

namespace {

using detail::TaskRecord;

struct Registry {
  std::mutex mu;
  TaskRecord* head = nullptr;  // oldest
  TaskRecord* tail = nullptr;
};

Registry& Reg() {
  static auto* r = new Registry();  // threads may still run while statics are destroyed
  return *r;
}

std::string Place(const std::source_location& loc) { return fmt::format("{}:{}", loc.file_name(), loc.line()); }

}  // namespace

TaskScope::TaskScope(std::string name, std::source_location loc) : rec_(new TaskRecord) {
  rec_->name = std::move(name);
  rec_->started = loc;
  rec_->tid = ::gettid();
  rec_->outer = detail::currentTask;
  auto& r = Reg();
  {
    std::lock_guard lk(r.mu);
    rec_->prev = r.tail;
    (r.tail ? r.tail->next : r.head) = rec_;
    r.tail = rec_;
  }
  detail::currentTask = rec_;
}

TaskScope::~TaskScope() {
  detail::currentTask = rec_->outer;
  auto& r = Reg();
  {
    std::lock_guard lk(r.mu);
    (rec_->prev ? rec_->prev->next : r.head) = rec_->next;
    (rec_->next ? rec_->next->prev : r.tail) = rec_->prev;
  }
  delete rec_;
}

void WaitPoint::Enter(const char* what, const std::source_location& loc) {
  rec_ = detail::currentTask;
  std::lock_guard lk(rec_->mu);
  prevWhat_ = rec_->what;
  prevLoc_ = rec_->where;
  rec_->what = what;
  rec_->where = loc;
}

void WaitPoint::Leave() {
  std::lock_guard lk(rec_->mu);
  rec_->what = prevWhat_;
  rec_->where = prevLoc_;
}

std::vector<TaskInfo> DumpTasks() {
  std::vector<TaskInfo> out;
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  for (TaskRecord* t = r.head; t != nullptr; t = t->next) {
    TaskInfo& info = out.emplace_back();
    info.name = t->name;
    info.startedAt = Place(t->started);
    info.threadID = t->tid;
    std::lock_guard tl(t->mu);
    if (t->what != nullptr) {
      info.waitingOn = t->what;
      info.waitingAt = Place(t->where);
    }
  }
  return out;
}

}  // namespace pivra::rt
