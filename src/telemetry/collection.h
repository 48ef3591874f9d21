// The collection loop of the newest metric format: once a second it samples
// the process's memory and asks each collector that is due for its events
// (CPU and memory, disk, reports and ingest every 60 ticks, the system
// record every 3600, all of them on tick 0), and hands what the tick
// produced to the handler without waiting for it.
//
// The tick comes from CollectionOptions::clock, the wall clock unless a test
// replaces it.
//
// Thread-safety: RunSystemMetricsCollector runs on the collection task; the
// collectors it makes live and die in that call.
#pragma once

#include <memory>

#include "pivralog/logger.h"
#include "telemetry/collector.h"
#include "telemetry/host_stats.h"
#include "telemetry/server_feature.h"

namespace pivra::telemetry {

struct CollectionOptions {
  // The collection tick and the restart delay; null: the wall clock.
  std::shared_ptr<rt::Clock> clock;
  HostPaths paths;

  rt::Clock& Clock() const { return clock ? *clock : rt::WallClock(); }
};

// Runs until ctx ends (no error) or a sampler fails ("could not sample
// metric: %w"). The report collector may be null; it and the feature must
// outlive the call.
Error RunSystemMetricsCollector(const rt::Context& ctx, const std::shared_ptr<Collector>& reportCollector,
                                const ServerFeature& reportMetrics, interfaces::MetricsHandler& handler,
                                const SystemMetricsCollectorConfig& config, const pivralog::Logger& logger,
                                const CollectionOptions& options = {});

// Adds "mem" of a memory record and "cpu" and "cores" of a CPU record to
// `line`, then writes it as "Metrics collected".
void logMetrics(pivralog::Event& line, const MetricEvents& events);

}  // namespace pivra::telemetry
