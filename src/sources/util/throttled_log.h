// A log a source writes at most once per kLogEvery: the first note at once,
// the notes that follow within that time together when it has passed, and
// what is still pending when the log ends. A child that writes without end,
// a command that fails at every run or a writer of endless long lines would
// otherwise log a line for each.
//
// Thread-safety: Note may be called from any thread; the timer that logs
// the pending notes runs on the clock's thread. The destructor logs what is
// still pending; it must not run on the clock's thread inside that timer.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/clock.h"

namespace pivra::sourceutil {

inline constexpr std::chrono::seconds kLogEvery{10};

template <typename Pending>
class ThrottledLog {
 public:
  using LogFunc = std::function<void(const Pending&)>;
  // The clock must outlive the log.
  ThrottledLog(rt::Clock& clock, LogFunc log) : clock_(clock), log_(std::move(log)) {}
  ~ThrottledLog() {
    timer_.reset();  // waits for a flush running on the clock's thread
    flush();
  }
  ThrottledLog(const ThrottledLog&) = delete;
  ThrottledLog& operator=(const ThrottledLog&) = delete;

  // Adds a note to what is pending (`add` is called with it, under the
  // log's lock) and logs it now or once kLogEvery has passed since the
  // line before.
  template <typename Add>
  void Note(Add&& add) {
    Pending p;
    {
      std::lock_guard lk(mu_);
      add(pending_);
      noted_ = true;
      if (armed_) return;
      const rt::Time now = clock_.Now();
      const rt::Duration since = last_ ? now - *last_ : rt::Duration::max();
      if (since < kLogEvery) {
        // Never longer than the whole span, should the clock step back.
        const rt::Duration wait = std::min<rt::Duration>(kLogEvery - since, kLogEvery);
        if (timer_) {
          timer_->Reset(wait);
        } else {
          timer_ = clock_.AfterFunc(wait, [this] { flush(); });
        }
        armed_ = true;
        return;
      }
      p = takeLocked(now);
    }
    log_(p);
  }

 private:
  // Takes what is pending; mu_ held.
  Pending takeLocked(rt::Time now) {
    Pending p = std::exchange(pending_, Pending{});
    noted_ = false;
    last_ = now;
    return p;
  }
  void flush() {
    Pending p;
    {
      std::lock_guard lk(mu_);
      armed_ = false;
      if (!noted_) return;
      p = takeLocked(clock_.Now());
    }
    log_(p);
  }

  rt::Clock& clock_;
  const LogFunc log_;
  std::mutex mu_;
  Pending pending_;               // guarded by mu_
  bool noted_ = false;            // pending_ holds a note; guarded by mu_
  std::optional<rt::Time> last_;  // the last line; guarded by mu_
  bool armed_ = false;            // the timer will log pending_; guarded by mu_
  std::unique_ptr<rt::Timer> timer_;
};

}  // namespace pivra::sourceutil
