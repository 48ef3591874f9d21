#include "queue/domain/metrics.h"

#include "metrics/metrics.h"

namespace pivra::queue {

std::shared_ptr<QueueMetrics> NewQueueMetrics(const rt::Context& ctx) {
  auto m = std::make_shared<QueueMetrics>();
  // One statement per metric: the registration order is visible (in the
  // registry's log lines) and must follow the field order.
  m->SizeBytes = metrics::NewGauge(ctx, "size_bytes");
  m->UsedBytes = metrics::NewGauge(ctx, "used_bytes");
  m->PublishedBytes = metrics::NewMeter(ctx, "published_bytes");
  m->PublishedEvents = metrics::NewMeter(ctx, "published_events");
  m->DroppedBytes = metrics::NewMeter(ctx, "dropped_bytes");
  return m;
}

std::shared_ptr<QueueMetrics> NewNoopQueueMetrics() {
  auto m = std::make_shared<QueueMetrics>();
  m->SizeBytes = std::make_shared<metrics::NoopGauge>();
  m->UsedBytes = std::make_shared<metrics::NoopGauge>();
  m->PublishedBytes = std::make_shared<metrics::NoopMeter>();
  m->PublishedEvents = std::make_shared<metrics::NoopMeter>();
  m->DroppedBytes = std::make_shared<metrics::NoopMeter>();
  return m;
}

}  // namespace pivra::queue
