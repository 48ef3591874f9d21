#include "sources/util/cut_log.h"

#include <algorithm>
#include <utility>

namespace pivra::sourceutil {

CutLog::CutLog(pivralog::Logger logger, rt::Clock& clock, pivralog::Level level, std::string message)
    : logger_(std::move(logger)), clock_(clock), level_(level), message_(std::move(message)) {}

CutLog::CutLog(pivralog::Logger logger, std::shared_ptr<rt::Clock> clock, pivralog::Level level,
               std::string message)
    : logger_(std::move(logger)), keep_(std::move(clock)), clock_(*keep_), level_(level), message_(std::move(message)) {}

CutLog::~CutLog() {
  timer_.reset();  // waits for a flush running on the clock's thread
  flush();
}

CutLog::counts CutLog::takeLocked(rt::Time now) {
  counts c = pending_;
  pending_ = {};
  last_ = now;
  return c;
}

void CutLog::log(const counts& c) const {
  logger_.WithLevel(level_)
      .Int("events", c.events)
      .Int("droppedBytes", c.droppedBytes)
      .Int("requested", c.requested)
      .Int("available", c.available)
      .Msg(message_);
}

void CutLog::flush() {
  counts c;
  {
    std::lock_guard lk(mu_);
    armed_ = false;
    if (pending_.events == 0 && pending_.droppedBytes == 0) return;
    c = takeLocked(clock_.Now());
  }
  log(c);
}

void CutLog::Cut(int64_t events, int64_t requested, int64_t available) {
  counts c;
  {
    std::lock_guard lk(mu_);
    pending_.events += events;
    pending_.droppedBytes += requested - available;
    pending_.requested = requested;
    pending_.available = available;
    if (armed_) return;
    const rt::Time now = clock_.Now();
    const rt::Duration since = last_ ? now - *last_ : rt::Duration::max();
    if (since < kCutLogEvery) {
      // Never longer than the whole span, should the clock step back.
      const rt::Duration wait = std::min<rt::Duration>(kCutLogEvery - since, kCutLogEvery);
      if (timer_) {
        timer_->Reset(wait);
      } else {
        timer_ = clock_.AfterFunc(wait, [this] { flush(); });
      }
      armed_ = true;
      return;
    }
    c = takeLocked(now);
  }
  log(c);
}

}  // namespace pivra::sourceutil
