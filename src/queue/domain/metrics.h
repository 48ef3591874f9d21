// The five metrics every queue registers under its context's prefix (the
// controller gives a queue the prefix queues/<sink>/<type>/).
//
// The queue set-up sets SizeBytes once; the memory queue and the disk queue
// keep UsedBytes, PublishedBytes, PublishedEvents and DroppedBytes; the
// pass-through queue leaves all five at zero.
//
// Thread-safety: NewQueueMetrics from any thread; the metrics themselves may
// be updated and read from any thread.
#pragma once

#include <memory>

#include "metrics/gauge.h"
#include "metrics/meter.h"
#include "rt/context.h"

namespace pivra::queue {

struct QueueMetrics {
  std::shared_ptr<metrics::Gauge> SizeBytes;        // capacity in bytes
  std::shared_ptr<metrics::Gauge> UsedBytes;        // bytes held now
  std::shared_ptr<metrics::Meter> PublishedBytes;   // BatchSize of what was published
  std::shared_ptr<metrics::Meter> PublishedEvents;  // events of what was published
  std::shared_ptr<metrics::Meter> DroppedBytes;     // bytes discarded to make room
};

// Registers the five metrics, in field order, in the registry ctx carries;
// they leave it when ctx ends. Never fails: a metric that cannot be
// registered is logged and replaced by one that records nothing.
std::shared_ptr<QueueMetrics> NewQueueMetrics(const rt::Context& ctx);

// Metrics that record nothing, registered nowhere (for queues built without
// metrics).
std::shared_ptr<QueueMetrics> NewNoopQueueMetrics();

}  // namespace pivra::queue
