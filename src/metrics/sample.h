// Samples: the values a histogram keeps to estimate a distribution.
//
// ExpDecaySample is a reservoir of a fixed number of values chosen by
// forward-decay priority sampling: each value gets the priority
// exp(alpha * age of the sample's landmark) / u with u uniform in (0, 1], and
// the reservoir keeps the values of highest priority, so recent values weigh
// more. The landmark moves to the present (and every priority is scaled down)
// once an hour of the sample's clock, which keeps the priorities finite.
//
// SampleSnapshot holds the values at one moment and derives the statistics.
//
// Thread-safety: a Sample may be updated and read from any thread (one lock);
// a SampleSnapshot is a value owned by its reader.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "rt/clock.h"

namespace pivra::metrics {

class SampleSnapshot {
 public:
  SampleSnapshot() = default;
  // `count` is the number of values ever taken, `values` those still held.
  SampleSnapshot(int64_t count, std::vector<int64_t> values);

  int64_t Count() const { return count_; }
  // The held values, in ascending order.
  const std::vector<int64_t>& Values() const { return values_; }
  // Statistics of the held values; 0 when there are none.
  int64_t Min() const;
  int64_t Max() const;
  double Mean() const;
  double StdDev() const;  // of the population
  // Position p * (n + 1) in the sorted values: below 1 gives the minimum, n
  // or more the maximum, otherwise the interpolation between its neighbours.
  double Percentile(double p) const;
  std::vector<double> Percentiles(std::span<const double> ps) const;

 private:
  int64_t count_ = 0;
  std::vector<int64_t> values_;
};

class Sample {
 public:
  virtual ~Sample() = default;
  virtual void Update(int64_t v) = 0;
  // Values taken at one moment (one clock reading, one lock for all).
  virtual void UpdateMany(std::span<const int64_t> values) {
    for (int64_t v : values) Update(v);
  }
  virtual int64_t Count() const = 0;
  virtual SampleSnapshot Snapshot() const = 0;
};

class ExpDecaySample final : public Sample {
 public:
  // The clock must outlive the sample.
  ExpDecaySample(std::shared_ptr<const rt::Clock> clock, size_t reservoirSize, double alpha);

  void Update(int64_t v) override;
  void UpdateMany(std::span<const int64_t> values) override;
  int64_t Count() const override;
  SampleSnapshot Snapshot() const override;

 private:
  struct Item {
    double priority;
    int64_t value;
  };

  std::shared_ptr<const rt::Clock> clock_;
  const size_t size_;
  const double alpha_;

  mutable std::mutex mu_;
  int64_t count_ = 0;        // guarded by mu_
  rt::Time landmark_;        // guarded by mu_
  rt::Time nextRescale_;     // guarded by mu_
  std::vector<Item> heap_;   // guarded by mu_: min-heap on priority
  uint64_t rng_;             // guarded by mu_
};

}  // namespace pivra::metrics
