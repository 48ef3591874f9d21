/*
 * Runs the metrics collection loop and the pipeline it feeds under one cancellable context.
 * StartMetricsService builds the pipeline first and then a task that calls the collector again and
 * again, handing it the pipeline. Stop cancels that context and takes the two apart in reverse
 * order.
 */
#include "fleet/metrics_service.h"

#include <chrono>

namespace pivra::fleet {
namespace {

constexpr rt::Duration kRestartDelay = std::chrono::seconds(60);

}  // namespace

std::unique_ptr<MetricsService> StartMetricsService(const rt::Context& ctx,
                                                   std::shared_ptr<const telemetry::ServerFeature> reportMetrics,
                                                   std::shared_ptr<telemetry::Collector> reportCollector,
                                                   std::shared_ptr<telemetry::Sender> sender,
                                                   telemetry::SystemMetricsCollectorConfig config,
                                                   pivralog::Logger logger, telemetry::CollectionOptions options) {
  std::unique_ptr<MetricsService> s(new MetricsService());
  auto [serviceCtx, cancel] = rt::WithCancel(ctx);
  s->stop_ = std::move(cancel);
  s->pipeline_ = std::make_unique<telemetry::Pipeline>(serviceCtx, std::move(sender), logger);
  s->collection_ = std::make_unique<rt::TaskGroup>(serviceCtx);

  // The restart delay runs on the collection clock, like the tick.
  std::shared_ptr<rt::Clock> clock =
      options.clock ? options.clock : std::shared_ptr<rt::Clock>(std::shared_ptr<void>(), &rt::WallClock());
  // The task holds a bare pointer to the pipeline, which stays valid because Stop joins this task
  // before it destroys the pipeline.
  s->collection_->Go(
      "metrics-collect",
      [pipeline = s->pipeline_.get(), reportMetrics = std::move(reportMetrics),
       reportCollector = std::move(reportCollector), config = std::move(config), logger, options = std::move(options),
       clock = std::move(clock)](rt::Context c) -> Error {
        const rt::Context waitCtx = rt::WithClock(c, clock);
        for (;;) {
          Error err = telemetry::RunSystemMetricsCollector(c, reportCollector, *reportMetrics, *pipeline, config,
                                                           logger, options);
          if (err) logger.Error().Err(err).Msg("System metrics collection stopped running.");
          // A collector that returns without an error is restarted after the same delay.
          // Cancellation leaves the loop here, since the sleep then reports true.
          if (rt::SleepFor(waitCtx, kRestartDelay)) return {};
        }
      });
  return s;
}

void MetricsService::Stop() {
  std::lock_guard lk(mu_);
  // An empty collection_ marks a stopped service, so the destructor finds nothing to do after an
  // explicit Stop.
  if (!collection_) return;
  // Must precede the wait, because the collection loop ends only on cancellation.
  stop_();
  // The collection task hands lists to the pipeline: it ends first.
  collection_->Wait();
  collection_.reset();
  pipeline_->Stop();
  pipeline_.reset();
}

MetricsService::~MetricsService() { Stop(); }

}  // namespace pivra::fleet
