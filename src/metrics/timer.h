// Timer: durations in nanoseconds (a histogram over an exponentially decaying
// sample of 1028 values with alpha 0.015) and the rate at which they come (a
// meter marked once per duration).
//
// Thread-safety: any thread.
#pragma once

#include <cstdint>
#include <functional>

#include "metrics/meter.h"
#include "metrics/metric.h"
#include "metrics/sample.h"
#include "rt/clock.h"

namespace pivra::metrics {

struct TimerSnapshot {
  SampleSnapshot durations;  // nanoseconds
  MeterSnapshot rates;
};

class Timer : public Metric {
 public:
  MetricKind Kind() const final { return MetricKind::Timer; }
  virtual void Update(rt::Duration d) = 0;
  // Records the time passed since `start` on the timer's clock.
  virtual void UpdateSince(rt::Time start) = 0;
  // Runs fn and records how long it took.
  virtual void Time(const std::function<void()>& fn) = 0;
  // The number of durations ever recorded.
  virtual int64_t Count() const = 0;
  virtual TimerSnapshot Snapshot() const = 0;
};

class StandardTimer final : public Timer {
 public:
  static constexpr size_t kReservoirSize = 1028;
  static constexpr double kAlpha = 0.015;

  // The clock must outlive the timer.
  explicit StandardTimer(std::shared_ptr<const rt::Clock> clock)
      : clock_(clock), sample_(clock, kReservoirSize, kAlpha), meter_(clock) {}

  void Update(rt::Duration d) override {
    sample_.Update(d.count());
    meter_.Mark(1);
  }
  void UpdateSince(rt::Time start) override { Update(clock_->Now() - start); }
  void Time(const std::function<void()>& fn) override {
    const rt::Time start = clock_->Now();
    fn();
    UpdateSince(start);
  }
  int64_t Count() const override { return sample_.Count(); }
  TimerSnapshot Snapshot() const override { return {sample_.Snapshot(), meter_.Snapshot()}; }
  void Stop() override { meter_.Stop(); }

 private:
  std::shared_ptr<const rt::Clock> clock_;
  ExpDecaySample sample_;
  StandardMeter meter_;
};

class NoopTimer final : public Timer {
 public:
  void Update(rt::Duration) override {}
  void UpdateSince(rt::Time) override {}
  void Time(const std::function<void()>& fn) override { fn(); }
  int64_t Count() const override { return 0; }
  TimerSnapshot Snapshot() const override { return {}; }
};

}  // namespace pivra::metrics
