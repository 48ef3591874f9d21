// Histogram: the distribution of signed 64-bit values (request sizes,
// latencies) estimated from a Sample.
//
// Thread-safety: any thread (the sample's lock).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "metrics/metric.h"
#include "metrics/sample.h"

namespace pivra::metrics {

class Histogram : public Metric {
 public:
  MetricKind Kind() const final { return MetricKind::Histogram; }
  virtual void Update(int64_t v) = 0;
  // Values taken at one moment, for callers that produce many at once.
  virtual void UpdateMany(std::span<const int64_t> values) = 0;
  // The number of values ever taken.
  virtual int64_t Count() const = 0;
  virtual SampleSnapshot Snapshot() const = 0;
  // Called on registration under a name `gone` left, before the histogram
  // is handed out: it goes on with the values `gone` took.
  virtual void CarryOver(Histogram& /*gone*/) {}
};

class StandardHistogram final : public Histogram {
 public:
  explicit StandardHistogram(std::unique_ptr<Sample> sample) : sample_(std::move(sample)) {}
  void Update(int64_t v) override { sample_->Update(v); }
  void UpdateMany(std::span<const int64_t> values) override { sample_->UpdateMany(values); }
  int64_t Count() const override { return sample_->Count(); }
  SampleSnapshot Snapshot() const override { return sample_->Snapshot(); }
  // Shares the gone histogram's sample (it has its own lock): a straggler
  // of the old component that still updates it counts in the new one too.
  void CarryOver(Histogram& gone) override {
    if (auto* g = dynamic_cast<StandardHistogram*>(&gone)) sample_ = g->sample_;
  }

 private:
  std::shared_ptr<Sample> sample_;  // set before the histogram is handed out
};

class NoopHistogram final : public Histogram {
 public:
  void Update(int64_t) override {}
  void UpdateMany(std::span<const int64_t>) override {}
  int64_t Count() const override { return 0; }
  SampleSnapshot Snapshot() const override { return {}; }
};

}  // namespace pivra::metrics
