// The common base of every metric kind.
//
// A registry holds metrics of several kinds side by side; readers (the status
// API's snapshot, the dashboard) tell them apart by Kind() and cast to the
// kind's interface. Every kind has a working form and a no-op form whose
// updates are ignored and whose readings are 0; the no-op form is what a
// component gets when its metric could not be registered.
//
// Thread-safety: every metric may be updated and read from any thread.
#pragma once

namespace pivra::metrics {

enum class MetricKind { Counter, Gauge, GaugeFloat64, Histogram, Meter, Timer };

class Metric {
 public:
  virtual ~Metric() = default;
  virtual MetricKind Kind() const = 0;
  // Called when the metric leaves its registry: ends its rate updates.
  virtual void Stop() {}
};

}  // namespace pivra::metrics
