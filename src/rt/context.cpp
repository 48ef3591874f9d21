#include "rt/context.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>

#include "rt/tasks.h"

namespace pivra::rt {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace {
const ContextKey<Clock> kClockKey{"clock"};
}

namespace detail {

// Cancellation state shared by a cancellable context and the value contexts
// derived from it.
struct CancelState {
  std::mutex mu;
  Error err;                                  // guarded by mu; set once
  std::stop_source src;
  std::optional<Time> deadline;
  std::unique_ptr<Timer> deadlineTimer;       // guarded by mu
  // The link from the parent's cancellation to this one.
  std::optional<std::stop_callback<std::function<void()>>> parentLink;
  // AfterDone registrations; a list keeps the callbacks at fixed addresses.
  struct Registration {
    uint64_t id;
    // Set when the function begins; it tells Stop whether its removal came
    // in time, also when Cancel has begun but not reached this callback yet.
    std::atomic<bool> started{false};
    std::optional<std::stop_callback<std::function<void()>>> cb;
  };
  std::list<Registration> after;              // guarded by mu
  uint64_t nextID = 1;

  void Cancel(const Error& e) {
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
    }
    src.request_stop();  // runs children's links and AfterDone functions here
    std::unique_ptr<Timer> t;
    {
      std::lock_guard lk(mu);
      t = std::move(deadlineTimer);
    }
    if (t) t->Stop();
  }
  ~CancelState() {
    // Deregister from the parent before anything else goes.
    parentLink.reset();
    std::unique_ptr<Timer> t;
    {
      std::lock_guard lk(mu);
      t = std::move(deadlineTimer);
    }
    t.reset();
  }
};

struct ContextState {
  std::shared_ptr<ContextState> parent;
  std::shared_ptr<CancelState> cancel;  // nearest cancellable ancestor (or own); null: never
  const void* key = nullptr;
  std::shared_ptr<void> value;
};

}  // namespace detail

using detail::CancelState;
using detail::ContextState;

Context::Context() : s_(nullptr) {}

bool Context::Done() const { return s_ && s_->cancel && s_->cancel->src.stop_requested(); }

Error Context::Err() const {
  if (!s_ || !s_->cancel) return {};
  std::lock_guard lk(s_->cancel->mu);
  return s_->cancel->err;
}

std::stop_token Context::StopToken() const {
  if (!s_ || !s_->cancel) return {};
  return s_->cancel->src.get_token();
}

std::optional<Time> Context::Deadline() const {
  if (!s_ || !s_->cancel) return std::nullopt;
  return s_->cancel->deadline;
}

std::shared_ptr<void> Context::RawValue(const void* key) const {
  for (const ContextState* s = s_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return s->value;
  }
  return nullptr;
}

Clock& Context::GetClock() const {
  auto c = Value(kClockKey);
  return c ? *c : WallClock();
}

std::shared_ptr<Clock> Context::ClockPtr() const {
  auto c = Value(kClockKey);
  // The wall clock lives until the process ends: no owner needed.
  return c ? c : std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &WallClock());
}

Context WithRawValue(const Context& parent, const void* key, std::shared_ptr<void> value) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.State();
  s->cancel = parent.State() ? parent.State()->cancel : nullptr;
  s->key = key;
  s->value = std::move(value);
  return Context(std::move(s));
}

Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.State();
  return Context(std::move(s));
}

Context WithClock(const Context& parent, std::shared_ptr<Clock> clock) {
  return WithValue(parent, kClockKey, std::move(clock));
}

namespace {

std::pair<Context, CancelFunc> NewCancellable(const Context& parent, std::optional<Time> deadline,
                                              std::shared_ptr<ContextState>* out) {
  auto cs = std::make_shared<CancelState>();
  cs->deadline = deadline;
  auto s = std::make_shared<ContextState>();
  s->parent = parent.State() ? parent.State() : nullptr;
  s->cancel = cs;
  if (parent.State() && parent.State()->cancel) {
    auto& pc = parent.State()->cancel;
    std::weak_ptr<CancelState> self = cs;
    std::weak_ptr<CancelState> pw = pc;
    // Runs on the parent's cancelling thread (or here, when already cancelled).
    // The child is held while it cancels, so that a callback dropping the
    // last handle to it cannot destroy it in the middle; a child already
    // being destroyed is skipped (its destructor deregisters this link).
    cs->parentLink.emplace(pc->src.get_token(), std::function<void()>([self, pw] {
                             auto child = self.lock();
                             if (!child) return;
                             Error e;
                             if (auto p = pw.lock()) {
                               std::lock_guard lk(p->mu);
                               e = p->err;
                             }
                             child->Cancel(e ? e : ErrCanceled);
                           }));
  }
  *out = s;
  // The cancel function keeps the state alive so that calling it late is safe.
  return {Context(s), [cs] { cs->Cancel(ErrCanceled); }};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  std::shared_ptr<ContextState> s;
  return NewCancellable(parent, parent.Deadline(), &s);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline) {
  auto pd = parent.Deadline();
  if (pd && *pd <= deadline) return WithCancel(parent);
  std::shared_ptr<ContextState> s;
  auto res = NewCancellable(parent, deadline, &s);
  auto cs = s->cancel;
  Clock& clock = parent.GetClock();
  Duration left = deadline - clock.Now();
  if (left <= Duration::zero()) {
    cs->Cancel(ErrDeadlineExceeded);
    return res;
  }
  std::weak_ptr<CancelState> w = cs;
  auto timer = clock.AfterFunc(left, [w] {
    if (auto c = w.lock()) c->Cancel(ErrDeadlineExceeded);
  });
  std::unique_ptr<Timer> late;
  {
    std::lock_guard lk(cs->mu);
    if (cs->err) {
      late = std::move(timer);  // cancelled meanwhile (by the parent)
    } else {
      cs->deadlineTimer = std::move(timer);
    }
  }
  return res;
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  // Saturated, so that a timeout of "forever" does not wrap into the past.
  Time now = parent.GetClock().Now();
  Time deadline = timeout > Time::max() - now ? Time::max() : now + timeout;
  return WithDeadline(parent, deadline);
}

AfterDoneHandle AfterDone(const Context& ctx, std::function<void()> fn) {
  AfterDoneHandle h;
  if (!ctx.State() || !ctx.State()->cancel) return h;  // never cancelled: never runs
  auto& cs = ctx.State()->cancel;
  std::unique_lock lk(cs->mu);
  if (cs->err) {
    lk.unlock();
    fn();
    return h;
  }
  auto& reg = cs->after.emplace_back();
  reg.id = cs->nextID++;
  h.ctx_ = cs;
  h.id_ = reg.id;
  auto token = cs->src.get_token();
  lk.unlock();
  // Registered outside the lock: the callback runs at once when the context
  // was cancelled in between, and Cancel takes the lock.
  reg.cb.emplace(std::move(token), [r = &reg, fn = std::move(fn)] {
    r->started.store(true);
    fn();
  });
  return h;
}

bool AfterDoneHandle::Stop() {
  auto cs = ctx_.lock();
  if (!cs) return false;
  std::list<CancelState::Registration> gone;
  {
    std::lock_guard lk(cs->mu);
    for (auto it = cs->after.begin(); it != cs->after.end(); ++it) {
      if (it->id == id_) {
        gone.splice(gone.end(), cs->after, it);
        break;
      }
    }
  }
  if (gone.empty()) return false;
  // Outside the lock: deregisters the callback, or waits for it when it is
  // running on another thread. Only then is `started` final.
  gone.front().cb.reset();
  return !gone.front().started.load();
}

Error SleepFor(const Context& ctx, Duration d, std::source_location loc) {
  if (auto e = ctx.Err()) return e;
  if (d <= Duration::zero()) return {};
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    bool fired = false;
  };
  auto sh = std::make_shared<Shared>();
  auto timer = ctx.GetClock().AfterFunc(d, [sh] {
    std::lock_guard lk(sh->mu);
    sh->fired = true;
    sh->cv.notify_all();
  });
  WaitPoint wp("sleep", loc);
  std::unique_lock lk(sh->mu);
  sh->cv.wait(lk, ctx.StopToken(), [&] { return sh->fired; });
  if (sh->fired) return {};
  return ctx.Err();
}

}  // namespace pivra::rt
