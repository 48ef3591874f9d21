// Counter: a signed 64-bit count that goes up and down (open connections,
// files being watched). Updates are single atomic operations.
//
// Thread-safety: any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "metrics/metric.h"

namespace pivra::metrics {

class Counter : public Metric {
 public:
  MetricKind Kind() const final { return MetricKind::Counter; }
  virtual void Inc(int64_t n) = 0;
  virtual void Dec(int64_t n) = 0;
  virtual void Clear() = 0;
  virtual int64_t Count() const = 0;
};

class StandardCounter final : public Counter {
 public:
  void Inc(int64_t n) override { count_.fetch_add(n, std::memory_order_relaxed); }
  void Dec(int64_t n) override { count_.fetch_sub(n, std::memory_order_relaxed); }
  void Clear() override { count_.store(0, std::memory_order_relaxed); }
  int64_t Count() const override { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> count_{0};
};

class NoopCounter final : public Counter {
 public:
  void Inc(int64_t) override {}
  void Dec(int64_t) override {}
  void Clear() override {}
  int64_t Count() const override { return 0; }
};

}  // namespace pivra::metrics
