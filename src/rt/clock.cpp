#include "rt/clock.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include <thread>

namespace pivra::rt {
namespace detail {

// now + d without overflow: "never" (Duration::max()) stays far in the future.
static int64_t DueAt(int64_t now, Duration d) {
  int64_t due;
  if (__builtin_add_overflow(now, d.count(), &due)) return d.count() > 0 ? INT64_MAX : INT64_MIN;
  return due;
}

// Timers of one clock, ordered by due time. The wall clock and the fake clock
// share it; they differ only in who advances `now` and fires what is due.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  struct Entry {
    std::function<void()> fn;
    bool pending = false;
    bool running = false;
    std::thread::id runner;
    std::multimap<std::pair<int64_t, uint64_t>, std::shared_ptr<Entry>>::iterator pos;
  };
  using Key = std::pair<int64_t, uint64_t>;  // due (ns), arming sequence

  std::mutex mu;
  std::condition_variable cv;  // signals: timers changed, a function finished
  std::multimap<Key, std::shared_ptr<Entry>> timers;
  uint64_t seq = 0;

  // Arms e at `due`; the caller holds mu.
  void ArmLocked(const std::shared_ptr<Entry>& e, int64_t due) {
    if (e->pending) timers.erase(e->pos);
    e->pos = timers.emplace(Key{due, seq++}, e);
    e->pending = true;
    cv.notify_all();
  }
  bool DisarmLocked(const std::shared_ptr<Entry>& e) {
    if (!e->pending) return false;
    timers.erase(e->pos);
    e->pending = false;
    cv.notify_all();
    return true;
  }
  // Takes the first timer due at or before `limit`; the caller holds mu.
  std::shared_ptr<Entry> PopDueLocked(int64_t limit, int64_t* due) {
    if (timers.empty() || timers.begin()->first.first > limit) return nullptr;
    auto it = timers.begin();
    auto e = it->second;
    *due = it->first.first;
    timers.erase(it);
    e->pending = false;
    e->running = true;
    e->runner = std::this_thread::get_id();
    return e;
  }
  // Runs a popped entry's function without the lock. The function copy and
  // the caller's hold on the entry are dropped unlocked as well: either may be
  // the last owner of what the function captured, and that may own another
  // timer of this clock, whose destructor takes the lock.
  void Run(std::unique_lock<std::mutex>& lk, std::shared_ptr<Entry> e) {
    {
      auto fn = e->fn;  // the entry may be re-armed or reset while it runs
      lk.unlock();
      fn();
    }
    lk.lock();
    e->running = false;
    cv.notify_all();
    lk.unlock();
    e.reset();
    lk.lock();
  }
  // Waits for a function running on another thread; the caller holds lk.
  void WaitNotRunning(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Entry>& e) {
    if (e->runner == std::this_thread::get_id()) return;
    cv.wait(lk, [&] { return !e->running; });
  }
};

namespace {

class QueueTimer : public Timer {
 public:
  QueueTimer(std::shared_ptr<TimerQueue> q, std::shared_ptr<TimerQueue::Entry> e,
             std::function<int64_t()> now)
      : q_(std::move(q)), e_(std::move(e)), now_(std::move(now)) {}
  ~QueueTimer() override {
    std::unique_lock lk(q_->mu);
    q_->DisarmLocked(e_);
    q_->WaitNotRunning(lk, e_);
  }
  bool Stop() override {
    std::lock_guard lk(q_->mu);
    return q_->DisarmLocked(e_);
  }
  bool Reset(Duration d) override {
    int64_t due = DueAt(now_(), d);
    std::lock_guard lk(q_->mu);
    bool was = e_->pending;
    q_->ArmLocked(e_, due);
    return was;
  }

 private:
  std::shared_ptr<TimerQueue> q_;
  std::shared_ptr<TimerQueue::Entry> e_;
  std::function<int64_t()> now_;
};

int64_t SteadyNow() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Due times of the wall clock are steady-clock nanoseconds, so a change of the
// system time neither fires nor delays timers.
class Wall : public Clock {
 public:
  Wall() : q_(std::make_shared<TimerQueue>()) {}

  Time Now() const override { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto e = std::make_shared<TimerQueue::Entry>();
    e->fn = std::move(fn);
    {
      std::lock_guard lk(q_->mu);
      if (!started_) {
        started_ = true;
        std::thread([q = q_] { Loop(q); }).detach();
      }
      q_->ArmLocked(e, DueAt(SteadyNow(), d));
    }
    return std::make_unique<QueueTimer>(q_, e, &SteadyNow);
  }

 private:
  static void Loop(std::shared_ptr<TimerQueue> q) {
    pthread_setname_np(pthread_self(), "clock-timers");
    std::unique_lock lk(q->mu);
    for (;;) {
      int64_t due = 0;
      if (auto e = q->PopDueLocked(SteadyNow(), &due)) {
        q->Run(lk, std::move(e));
        continue;
      }
      if (q->timers.empty()) {
        q->cv.wait(lk);
      } else {
        auto next = std::chrono::steady_clock::time_point(Duration(q->timers.begin()->first.first));
        q->cv.wait_until(lk, next);
      }
    }
  }

  std::shared_ptr<TimerQueue> q_;
  bool started_ = false;  // guarded by q_->mu
};

}  // namespace
}  // namespace detail

Clock& WallClock() {
  static auto* clock = new detail::Wall();  // lives until the process ends
  return *clock;
}

namespace {
struct FakeState : detail::TimerQueue {
  int64_t now = 0;  // guarded by mu
};
FakeState& St(const std::shared_ptr<detail::TimerQueue>& q) { return static_cast<FakeState&>(*q); }
}  // namespace

FakeClock::FakeClock() : FakeClock(Time(std::chrono::seconds(1704067200))) {}

FakeClock::FakeClock(Time start) : q_(std::make_shared<FakeState>()) { St(q_).now = start.time_since_epoch().count(); }

FakeClock::~FakeClock() = default;

Time FakeClock::Now() const {
  std::lock_guard lk(q_->mu);
  return Time(Duration(St(q_).now));
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto e = std::make_shared<detail::TimerQueue::Entry>();
  e->fn = std::move(fn);
  {
    std::lock_guard lk(q_->mu);
    q_->ArmLocked(e, detail::DueAt(St(q_).now, d));
  }
  auto q = q_;
  return std::make_unique<detail::QueueTimer>(q_, e, [q] {
    // Called without the lock held (Reset takes it afterwards).
    std::lock_guard lk(q->mu);
    return St(q).now;
  });
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lk(q_->mu);
  auto& st = St(q_);
  const int64_t target = detail::DueAt(st.now, d);
  for (;;) {
    int64_t due = 0;
    auto e = q_->PopDueLocked(target, &due);
    if (!e) break;
    if (due > st.now) st.now = due;
    q_->Run(lk, std::move(e));
  }
  if (target > st.now) st.now = target;
  q_->cv.notify_all();
}

bool FakeClock::WaitForWaiters(size_t n, std::chrono::milliseconds patience) {
  std::unique_lock lk(q_->mu);
  return q_->cv.wait_for(lk, patience, [&] { return q_->timers.size() >= n; });
}

size_t FakeClock::Waiters() const {
  std::lock_guard lk(q_->mu);
  return q_->timers.size();
}

}  // namespace pivra::rt
