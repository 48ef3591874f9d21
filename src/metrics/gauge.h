// Gauges: the latest value of something (a queue's size, the time of the last
// request). Gauge holds a signed 64-bit integer, GaugeFloat64 a double;
// GaugeEWMAFloat64 is a float gauge that keeps an exponentially weighted
// moving average of the values it is given (a sink's compression ratio, fed
// by every worker at once).
//
// Thread-safety: any thread; updates are lock-free and allocate nothing.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>

#include "metrics/metric.h"

namespace pivra::metrics {

class Gauge : public Metric {
 public:
  MetricKind Kind() const final { return MetricKind::Gauge; }
  virtual void Update(int64_t v) = 0;
  virtual int64_t Value() const = 0;
};

class StandardGauge final : public Gauge {
 public:
  void Update(int64_t v) override { v_.store(v, std::memory_order_relaxed); }
  int64_t Value() const override { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

class NoopGauge final : public Gauge {
 public:
  void Update(int64_t) override {}
  int64_t Value() const override { return 0; }
};

class GaugeFloat64 : public Metric {
 public:
  MetricKind Kind() const final { return MetricKind::GaugeFloat64; }
  virtual void Update(double v) = 0;
  virtual double Value() const = 0;
};

class StandardGaugeFloat64 final : public GaugeFloat64 {
 public:
  void Update(double v) override { v_.store(v, std::memory_order_relaxed); }
  double Value() const override { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class NoopGaugeFloat64 final : public GaugeFloat64 {
 public:
  void Update(double) override {}
  double Value() const override { return 0; }
};

// The average starts at 0 and takes the first value whole: while it is zero
// (0.0 or -0.0) an update stores the new value itself, otherwise
// alpha * x + (1 - alpha) * average. An average that became NaN stays NaN.
class GaugeEWMAFloat64 final : public GaugeFloat64 {
 public:
  explicit GaugeEWMAFloat64(double alpha) : alpha_(alpha) {}

  void Update(double x) override {
    uint64_t old = v_.load(std::memory_order_relaxed);
    for (;;) {
      const double a = std::bit_cast<double>(old);
      const double next = a == 0 ? x : alpha_ * x + (1 - alpha_) * a;
      // On failure `old` is reloaded and the fold starts again.
      if (v_.compare_exchange_weak(old, std::bit_cast<uint64_t>(next), std::memory_order_relaxed)) return;
    }
  }
  double Value() const override { return std::bit_cast<double>(v_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<uint64_t> v_{0};  // the bits of the average (0 is 0.0)
  const double alpha_;
};

}  // namespace pivra::metrics
