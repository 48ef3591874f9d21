// The newest-format metrics service: while the fleet-management server
// speaks version 2 or more, three tasks report the agent's telemetry: the
// collection loop (restarted 60 s after it fails, with new collectors and
// the same report collector), the pipeline that batches the records, and
// its send loop.
//
// Thread-safety: StartMetricsService and Stop belong to the control loop;
// Stop returns only once the three tasks have ended, so a service started
// right after never shares the report collector with the old one.
#pragma once

#include <memory>
#include <mutex>

#include "pivralog/logger.h"
#include "rt/context.h"
#include "rt/task_group.h"
#include "telemetry/collection.h"
#include "telemetry/collector.h"
#include "telemetry/pipeline.h"
#include "telemetry/server_feature.h"

namespace pivra::fleet {

class MetricsService {
 public:
  MetricsService(const MetricsService&) = delete;
  MetricsService& operator=(const MetricsService&) = delete;
  // Stops the service.
  ~MetricsService();

  // Cancels the service's context and waits for its tasks; records still
  // queued are dropped. Later calls do nothing.
  void Stop();

 private:
  friend std::unique_ptr<MetricsService> StartMetricsService(
      const rt::Context&, std::shared_ptr<const telemetry::ServerFeature>, std::shared_ptr<telemetry::Collector>,
      std::shared_ptr<telemetry::Sender>, telemetry::SystemMetricsCollectorConfig, pivralog::Logger,
      telemetry::CollectionOptions);
  MetricsService() = default;

  std::mutex mu_;  // serialises Stop
  rt::CancelFunc stop_;
  std::unique_ptr<telemetry::Pipeline> pipeline_;
  std::unique_ptr<rt::TaskGroup> collection_;
};

// Starts the three tasks under a context derived from ctx. The report
// collector is used by one collection loop at a time; options replace the
// collection clock and the /proc paths in tests.
std::unique_ptr<MetricsService> StartMetricsService(const rt::Context& ctx,
                                                   std::shared_ptr<const telemetry::ServerFeature> reportMetrics,
                                                   std::shared_ptr<telemetry::Collector> reportCollector,
                                                   std::shared_ptr<telemetry::Sender> sender,
                                                   telemetry::SystemMetricsCollectorConfig config,
                                                   pivralog::Logger logger,
                                                   telemetry::CollectionOptions options = {});

}  // namespace pivra::fleet
