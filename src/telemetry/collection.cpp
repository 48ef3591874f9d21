/*
 * Drives the agent's own metrics on a single loop. Each pass waits for a tick, runs the samplers,
 * asks the collectors whose period divides the tick number for events, and passes a non-empty
 * batch to the handler before arming the next tick. The collectors are locals of the call, and the
 * two vectors only point at them. The loop ends when the wait for a tick yields nothing or when a
 * sampler fails; a failing collector is logged and skipped.
 */
#include "telemetry/collection.h"

#include <chrono>
#include <vector>

#include "rt/mailbox.h"
#include "telemetry/collectors.h"
#include "telemetry/metric_events.h"

namespace pivra::telemetry {
namespace {

// Collector periods are counted in ticks, so a period of 60 is a minute only while this stays one
// second.
constexpr rt::Duration kTick = std::chrono::seconds(1);

struct collectorWithPeriod {
  Collector* collector;
  uint64_t periodTicks;
};

rt::Duration steadySince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<rt::Duration>(std::chrono::steady_clock::now() - start);
}

// Ticks on a fixed one-second schedule. The next tick is armed once the
// loop has handled the previous one: a loop that took longer than a second
// skips the ticks it missed and goes on at the next point of the schedule,
// never with a burst. When the clock is set back, the schedule starts again
// from the new time rather than waiting for the old one.
class ticker {
 public:
  explicit ticker(rt::Clock& clock)
      : clock_(clock), ticks_(std::make_shared<rt::Mailbox<rt::Time>>(1)), next_(clock.Now() + kTick) {
    // The callback shares ownership of the mailbox and captures no pointer to the ticker, so a
    // late firing does not reach into a destroyed ticker.
    timer_ = clock_.AfterFunc(kTick, [&clock, ticks = ticks_] { ticks->TrySend(clock.Now()); });
  }

  std::optional<rt::Time> Next(const rt::Context& ctx) { return ticks_->Receive(ctx); }

  void Rearm() {
    const rt::Time now = clock_.Now();
    // With next_ at 10 s and the clock at 12.3 s, next_ becomes 11 s, then moves on by 1 + 1 ticks
    // to 13 s, and the timer is set to 0.7 s.
    next_ += kTick;
    if (next_ <= now) {
      next_ += ((now - next_) / kTick + 1) * kTick;
    } else if (next_ - now > kTick) {
      next_ = now + kTick;
    }
    timer_->Reset(next_ - now);
  }

 private:
  rt::Clock& clock_;
  std::shared_ptr<rt::Mailbox<rt::Time>> ticks_;
  rt::Time next_;
  std::unique_ptr<rt::Timer> timer_;
};

}  // namespace

void logMetrics(pivralog::Event& line, const MetricEvents& events) {
  for (const auto& e : events) {
    if (auto* mem = dynamic_cast<const CollectorMemoryUsageEvent*>(e.get())) {
      line.Int("mem", mem->Max);
    } else if (auto* cpu = dynamic_cast<const CollectorCpuUsageEvent*>(e.get())) {
      line.Float("cpu", cpu->Avg).Int("cores", cpu->Cores);
    }
  }
  line.Msg("Metrics collected");
}

Error RunSystemMetricsCollector(const rt::Context& ctx, const std::shared_ptr<Collector>& reportCollector,
                                const ServerFeature& reportMetrics, interfaces::MetricsHandler& handler,
                                const SystemMetricsCollectorConfig& config, const pivralog::Logger& logger,
                                const CollectionOptions& options) {
  rt::Clock& clock = options.Clock();

  std::unique_ptr<CPUMemCollector> cpuMem;
  if (auto c = CPUMemCollector::New(options.paths)) {
    cpuMem = std::move(*c);
  } else {
    logger.Error().Err(c.error()).Msg("Could not create the CPU and memory metric collector.");
  }
  SystemCollector system(config.FleetManagementMode, config.Labels, config.AllowRemoteCMD, logger, options.paths,
                         clock);
  DiskUsageCollector disk(config.DataDirectory);
  IngestCollector ingest(reportMetrics);

  std::vector<Sampler*> samplers;
  std::vector<collectorWithPeriod> collectors;
  if (cpuMem) {
    samplers.push_back(cpuMem.get());
    collectors.push_back({cpuMem.get(), 60});
  }
  collectors.push_back({&system, 3600});
  collectors.push_back({&disk, 60});
  if (reportCollector) collectors.push_back({reportCollector.get(), 60});
  collectors.push_back({&ingest, 60});

  ticker tick(clock);
  rt::Duration samplingSpent{0};
  for (uint64_t n = 0;; n++) {
    std::optional<rt::Time> t = tick.Next(ctx);
    if (!t) return {};

    // Spans are measured on the steady clock, not on the tick's clock, so setting the wall clock
    // cannot distort them.
    const auto samplingStart = std::chrono::steady_clock::now();
    // Sampling comes before collecting, so a reading made on this tick still counts in the window
    // that a collection on the same tick closes.
    for (Sampler* s : samplers) {
      if (Error err = s->Sample()) return WrapWithMessage(err, fmt::format("could not sample metric: {}", err));
    }
    samplingSpent += steadySince(samplingStart);

    const auto collectStart = std::chrono::steady_clock::now();
    MetricEvents events;
    for (const auto& c : collectors) {
      // n counts handled ticks rather than seconds: ticks skipped by Rearm lengthen a period.
      if (n % c.periodTicks != 0) continue;
      auto got = c.collector->Collect(ctx, *t);
      if (!got) {
        logger.Error().Err(got.error()).Msg("Could not collect metric.");
        continue;
      }
      for (auto& e : *got) events.push_back(std::move(e));
    }
    if (!events.empty()) {
      pivralog::Event line = pivralog::L().Debug();
      line.Dur("spent", steadySince(collectStart))
          .Dur("samplingSpent", samplingSpent)
          .Int("samplers", static_cast<int64_t>(samplers.size()));
      // The line has to be written before the events are moved into the handler.
      logMetrics(line, events);
      handler.Handle(std::move(events));
      // Reset only after a batch, so the figure adds up the sampling time of the quiet ticks in
      // between.
      samplingSpent = rt::Duration{0};
    }
    tick.Rearm();
  }
}

}  // namespace pivra::telemetry
