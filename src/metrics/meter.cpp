#include "metrics/meter.h"

#include <cmath>

namespace pivra::metrics {

namespace {

constexpr rt::Duration kTick = std::chrono::seconds(5);
constexpr double kTickSeconds = 5;

// The weight of one tick for averages over 1, 5 and 15 minutes.
const double kAlpha[3] = {
    1 - std::exp(-kTickSeconds / 60 / 1),
    1 - std::exp(-kTickSeconds / 60 / 5),
    1 - std::exp(-kTickSeconds / 60 / 15),
};

int64_t Nanos(rt::Time t) { return t.time_since_epoch().count(); }

}  // namespace

StandardMeter::StandardMeter(std::shared_ptr<const rt::Clock> clock)
    : clock_(clock), start_(clock->Now()), nextTick_(Nanos(start_ + kTick)), lastTick_(start_) {}

void StandardMeter::Mark(int64_t n) {
  if (stopped_.load(std::memory_order_acquire)) return;
  // Catch up first, so that the marks waiting in uncounted_ always belong to
  // the tick interval that is open now.
  const rt::Time now = clock_->Now();
  if (Nanos(now) >= nextTick_.load(std::memory_order_acquire)) {
    std::lock_guard lk(mu_);
    CatchUpLocked(now);
  }
  count_.fetch_add(n, std::memory_order_relaxed);
  uncounted_.fetch_add(n, std::memory_order_relaxed);
}

void StandardMeter::CatchUpLocked(rt::Time now) const {
  if (stopped_.load(std::memory_order_relaxed)) return;
  const int64_t ticks = (now - lastTick_) / kTick;
  if (ticks <= 0) return;
  // Every pending mark fell into the first of the due intervals; the others
  // were empty and only decay the averages.
  const double instant = static_cast<double>(uncounted_.exchange(0, std::memory_order_relaxed)) / kTickSeconds;
  for (int i = 0; i < 3; ++i) {
    double r = ticked_ ? rates_[i] + kAlpha[i] * (instant - rates_[i]) : instant;
    if (ticks > 1) r *= std::pow(1 - kAlpha[i], static_cast<double>(ticks - 1));
    rates_[i] = r;
  }
  ticked_ = true;
  lastTick_ += ticks * kTick;
  nextTick_.store(Nanos(lastTick_ + kTick), std::memory_order_release);
}

MeterSnapshot StandardMeter::Snapshot() const {
  std::lock_guard lk(mu_);
  rt::Time now = stoppedAt_;
  if (!stopped_.load(std::memory_order_relaxed)) {
    now = clock_->Now();
    CatchUpLocked(now);
  }
  MeterSnapshot s;
  s.count = count_.load(std::memory_order_relaxed);
  s.rate1 = rates_[0];
  s.rate5 = rates_[1];
  s.rate15 = rates_[2];
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  s.rateMean = elapsed > 0 ? static_cast<double>(s.count - carried_) / elapsed : 0;
  return s;
}

void StandardMeter::CarryOver(int64_t count) {
  std::lock_guard lk(mu_);
  carried_ += count;
  count_.fetch_add(count, std::memory_order_relaxed);
}

void StandardMeter::Stop() {
  std::lock_guard lk(mu_);
  if (stopped_.load(std::memory_order_relaxed)) return;
  stoppedAt_ = clock_->Now();
  CatchUpLocked(stoppedAt_);
  stopped_.store(true, std::memory_order_release);
}

}  // namespace pivra::metrics
