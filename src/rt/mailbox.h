// Mailbox<T>: the queue in front of a loop that owns its state.
//
// Instead of selecting over several channels, a loop receives one
// std::variant of its message kinds from one mailbox and replies through a
// OneShot carried in the message. Any number of senders, normally one
// receiver (several are safe). Bounded (Send blocks while full) or unbounded.
//
// Close() wakes everyone: senders fail from then on, receivers first get
// what is still queued, then nullopt. A done context wins over a ready
// message: a cancelled Send does not send, a cancelled Receive returns
// nullopt even when messages are queued (TryReceive can drain those).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <source_location>

#include "rt/context.h"
#include "rt/tasks.h"

namespace pivra::rt {

template <class T>
class Mailbox {
 public:
  // A capacity of 0 means unbounded.
  explicit Mailbox(size_t capacity = 0) : cap_(capacity) {}
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Queues v, waiting while the mailbox is full. False (v is dropped) when
  // the mailbox is closed or ctx is done.
  bool Send(const Context& ctx, T v, std::source_location loc = std::source_location::current()) {
    std::unique_lock lk(mu_);
    if (closed_ || ctx.Done()) return false;
    if (FullLocked()) {
      WaitPoint wp("mailbox send", loc);
      sendWaiters_++;
      notFull_.wait(lk, ctx.StopToken(), [&] { return closed_ || !FullLocked(); });
      sendWaiters_--;
      if (closed_ || ctx.Done()) {
        PassOnLocked();
        return false;
      }
    }
    PushLocked(std::move(v));
    return true;
  }

  // Queues v unless the mailbox is full or closed.
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || FullLocked()) return false;
    PushLocked(std::move(v));
    return true;
  }

  // The next message, waiting for one. Nullopt when ctx is done, or when the
  // mailbox is closed and empty.
  std::optional<T> Receive(const Context& ctx, std::source_location loc = std::source_location::current()) {
    std::unique_lock lk(mu_);
    if (ctx.Done()) return std::nullopt;
    if (q_.empty()) {
      if (closed_) return std::nullopt;
      WaitPoint wp("mailbox receive", loc);
      recvWaiters_++;
      notEmpty_.wait(lk, ctx.StopToken(), [&] { return closed_ || !q_.empty(); });
      recvWaiters_--;
      if (q_.empty()) return std::nullopt;  // closed, or cancelled
      if (ctx.Done()) {
        PassOnLocked();
        return std::nullopt;
      }
    }
    return PopLocked();
  }

  // The next message if one is queued.
  std::optional<T> TryReceive() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Refuses further sends and wakes every waiter. Idempotent.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

 private:
  bool FullLocked() const { return cap_ != 0 && q_.size() >= cap_; }

  // Notifying under the lock keeps the mailbox alive for the notify even when
  // the woken thread destroys it right after.
  void PushLocked(T&& v) {
    q_.push_back(std::move(v));
    if (recvWaiters_ > 0) notEmpty_.notify_one();
  }
  std::optional<T> PopLocked() {
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    if (sendWaiters_ > 0) notFull_.notify_one();
    return v;
  }
  // A waiter that was woken but leaves without taking its turn (its context
  // ended) hands the wake-up on, so another waiter does not sleep through it.
  void PassOnLocked() {
    if (sendWaiters_ > 0 && !closed_ && !FullLocked()) notFull_.notify_one();
    if (recvWaiters_ > 0 && !q_.empty()) notEmpty_.notify_one();
  }

  const size_t cap_;
  std::mutex mu_;
  std::condition_variable_any notFull_;   // senders wait here
  std::condition_variable_any notEmpty_;  // receivers wait here
  std::deque<T> q_;                       // guarded by mu_
  bool closed_ = false;                   // guarded by mu_
  int sendWaiters_ = 0;                   // guarded by mu_
  int recvWaiters_ = 0;                   // guarded by mu_
};

}  // namespace pivra::rt
