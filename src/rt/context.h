// Contexts: cancellation, deadlines and request-scoped values.
//
// A Context is a cheap, copyable handle. Cancelling a context cancels every
// context derived from it; values (the metrics registry, the logger, the
// clock) are looked up along the chain of parents. Every long-running
// component takes a Context and ends when it is done; every waiting primitive
// of the runtime wakes when its Context is cancelled (through StopToken()).
//
// Thread-safety: every method and function may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stop_token>
#include <utility>

#include "rt/clock.h"
#include "x/error.h"

namespace pivra::rt {

// "context canceled": the context was cancelled.
extern const Error ErrCanceled;
// "context deadline exceeded": the context's deadline passed.
extern const Error ErrDeadlineExceeded;

// A typed key for context values; keys are compared by address, so define
// each one once, as a namespace-scope constant.
template <class T>
struct ContextKey {
  const char* name;
};

namespace detail {
struct ContextState;
struct CancelState;
}  // namespace detail

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // No error while running; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  // A token whose stop is requested when the context is cancelled, for
  // std::condition_variable_any waits and std::stop_callback.
  std::stop_token StopToken() const;
  std::optional<Time> Deadline() const;
  // The clock the context carries, or the wall clock.
  Clock& GetClock() const;
  // The same, for holders that may outlive the context.
  std::shared_ptr<Clock> ClockPtr() const;

  template <class T>
  std::shared_ptr<T> Value(const ContextKey<T>& key) const {
    return std::static_pointer_cast<T>(RawValue(&key));
  }

 // Internal: the shared state behind the handle.
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  const std::shared_ptr<detail::ContextState>& State() const { return s_; }

 private:
  std::shared_ptr<void> RawValue(const void* key) const;

  std::shared_ptr<detail::ContextState> s_;
};

using CancelFunc = std::function<void()>;

// A child context and the function that cancels it (and its descendants).
// Calling the function more than once does nothing more.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also cancelled, with ErrDeadlineExceeded, at `deadline` on
// the parent's clock (or at the parent's deadline, when that is earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// A child that carries every value of `parent` (its clock, registry,
// logger) but not its cancellation or deadline: it is never done. For work
// that must outlive the request to stop it, such as deliveries finishing
// after their generation was asked to end; give it a cancellation of its own
// with WithCancel.
Context WithoutCancel(const Context& parent);

Context WithRawValue(const Context& parent, const void* key, std::shared_ptr<void> value);
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, std::shared_ptr<T> value) {
  return WithRawValue(parent, &key, std::const_pointer_cast<std::remove_const_t<T>>(std::move(value)));
}

// A child that carries `clock`; GetClock of it and of its descendants return it.
Context WithClock(const Context& parent, std::shared_ptr<Clock> clock);

// Registration of a function to run when a context is cancelled.
class AfterDoneHandle {
 public:
  AfterDoneHandle() = default;
  // Deregisters the function; true when that kept it from running. When the
  // function is running on another thread, waits for it first.
  bool Stop();

 private:
  friend AfterDoneHandle AfterDone(const Context&, std::function<void()>);
  // The cancellation the function is registered with; it may outlive the
  // (value) context the registration was made through.
  std::weak_ptr<detail::CancelState> ctx_;
  uint64_t id_ = 0;
};

// Runs fn synchronously on the cancelling thread when ctx is cancelled, before
// the cancel call returns; at once, on this thread, when ctx is already done.
// The registration lives as long as the context; the handle may be dropped.
AfterDoneHandle AfterDone(const Context& ctx, std::function<void()> fn);

// Waits d on the context's clock. No error when the time passed; the context's
// error when it was cancelled first. A registered task shows it as "sleep".
Error SleepFor(const Context& ctx, Duration d, std::source_location loc = std::source_location::current());

}  // namespace pivra::rt
