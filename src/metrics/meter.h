// Meter: counts marks and their rates (events or bytes per second): the
// 1-, 5- and 15-minute exponentially weighted moving averages and the mean
// rate since the meter was made.
//
// The moving averages advance in ticks of 5 s of the meter's clock. No thread
// drives them: a mark or a reading first catches up with the ticks that fell
// due since the last one, so a meter left alone costs nothing and a FakeClock
// governs it completely. Stop (on unregistration) freezes the meter: marks
// are ignored and readings stay as they were. CarryOver (on registration
// under a name another meter left) starts the count from that meter's total.
//
// Thread-safety: any thread. Mark is two atomic additions plus a clock
// reading unless a tick is due; catching up takes the meter's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "metrics/metric.h"
#include "rt/clock.h"

namespace pivra::metrics {

struct MeterSnapshot {
  int64_t count = 0;
  double rate1 = 0;     // per second, 1-minute moving average
  double rate5 = 0;
  double rate15 = 0;
  double rateMean = 0;  // per second since the meter was made
};

class Meter : public Metric {
 public:
  MetricKind Kind() const final { return MetricKind::Meter; }
  virtual void Mark(int64_t n) = 0;
  virtual int64_t Count() const = 0;
  // The count and every rate at one moment.
  virtual MeterSnapshot Snapshot() const = 0;
  // Adds `count`, counted before this meter was made, to its count but not
  // to its rates.
  virtual void CarryOver(int64_t count) = 0;

  double Rate1() const { return Snapshot().rate1; }
  double Rate5() const { return Snapshot().rate5; }
  double Rate15() const { return Snapshot().rate15; }
  double RateMean() const { return Snapshot().rateMean; }
};

class StandardMeter final : public Meter {
 public:
  explicit StandardMeter(std::shared_ptr<const rt::Clock> clock);

  void Mark(int64_t n) override;
  int64_t Count() const override { return count_.load(std::memory_order_relaxed); }
  MeterSnapshot Snapshot() const override;
  void CarryOver(int64_t count) override;
  void Stop() override;

 private:
  // Applies the ticks due by `now`; the caller holds mu_.
  void CatchUpLocked(rt::Time now) const;

  std::shared_ptr<const rt::Clock> clock_;
  const rt::Time start_;
  std::atomic<int64_t> count_{0};
  // Marks not yet folded into the averages.
  mutable std::atomic<int64_t> uncounted_{0};
  // Nanoseconds since the epoch at which the next tick falls due: the cheap
  // test on the marking path.
  mutable std::atomic<int64_t> nextTick_;
  std::atomic<bool> stopped_{false};

  mutable std::mutex mu_;
  mutable rt::Time lastTick_;      // guarded by mu_
  mutable double rates_[3] = {};   // guarded by mu_: 1, 5, 15 minutes
  mutable bool ticked_ = false;    // guarded by mu_: the first tick sets the rates
  rt::Time stoppedAt_;             // guarded by mu_
  int64_t carried_ = 0;            // guarded by mu_: the part of count_ given by CarryOver
};

class NoopMeter final : public Meter {
 public:
  void Mark(int64_t) override {}
  int64_t Count() const override { return 0; }
  MeterSnapshot Snapshot() const override { return {}; }
  void CarryOver(int64_t) override {}
};

}  // namespace pivra::metrics
