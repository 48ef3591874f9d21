/*
 * Turns host and process figures into the event records that the collection loop gathers. The
 * windowed collectors share one pattern: take the reading, build a record only if an earlier
 * collection marked the window's start, then store the tick time as the next start. An error
 * returns before that last step, so the following record covers the longer span. The system
 * collector has no window and fills a complete record on each call, mixing values fixed at
 * construction with ones looked up anew.
 */
#include "telemetry/collectors.h"

#include "metrics/ingest.h"
#include "telemetry/agent_info.h"
#include "telemetry/metric_events.h"

namespace pivra::telemetry {

int64_t UnixMillis(rt::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SystemCollector::SystemCollector(std::string mode, std::map<std::string, std::string> labels, bool allowRemoteCMD,
                                 const pivralog::Logger& logger, const HostPaths& paths, const rt::Clock& clock)
    : mode_(std::move(mode)),
      startTime_(UnixMillis(ProcessStartTime())),
      labels_(std::move(labels)),
      allowRemoteCMD_(allowRemoteCMD) {
  auto boot = GetBootTime(paths, clock);
  if (!boot) {
    logger.Error().Err(boot.error()).Msg("Could not obtain the boot time of the system. Reporting boot time as 0.");
  } else {
    bootTime_ = UnixMillis(*boot);
  }
}

std::expected<MetricEvents, Error> SystemCollector::Collect(const rt::Context&, rt::Time t) {
  auto e = std::make_shared<SystemEvent>();
  e->Timestamp = UnixMillis(t);
  e->Version = Version();
  e->Hostname = Hostname();
  e->System = System();
  e->StartTime = startTime_;
  e->BootTime = bootTime_;
  e->Mode = mode_;
  std::string machineID = MachineID();
  // An empty ID leaves the field unset instead of reporting an empty string.
  if (!machineID.empty()) e->MachineId = optional::Some(std::move(machineID));
  e->Labels = optional::Some(labels_);
  e->Os = optional::Some(std::string("linux"));
  // Set only when true; a disabled setting shows as an unset field, not as false.
  if (allowRemoteCMD_) e->AllowRemoteCMD = optional::Some(true);
  e->UserAgent = optional::Some(UserAgent());
  return MetricEvents{std::move(e)};
}

std::expected<std::unique_ptr<CPUMemCollector>, Error> CPUMemCollector::New(const HostPaths& paths) {
  auto pu = NewProcessUsage(paths);
  if (!pu) return std::unexpected(pu.error());
  return std::make_unique<CPUMemCollector>(std::move(*pu));
}

Error CPUMemCollector::Sample() { return pu_->Sample(); }

std::expected<MetricEvents, Error> CPUMemCollector::Collect(const rt::Context&, rt::Time t) {
  // Called on the first tick too, although that result is dropped: it closes the window opened at
  // construction, so the first reported figures match the bucket that starts at lastCollect_.
  auto usage = pu_->Collect();
  if (!usage) return std::unexpected(usage.error());
  MetricEvents out;
  if (lastCollect_) {
    auto cpu = std::make_shared<CollectorCpuUsageEvent>();
    cpu->BucketStart = UnixMillis(*lastCollect_);
    cpu->BucketEnd = UnixMillis(t);
    cpu->Avg = usage->CPUUsagePercentage;
    cpu->Cores = StartCores();
    auto mem = std::make_shared<CollectorMemoryUsageEvent>();
    // The buckets are copied from the CPU record, which is why it is moved into the list only
    // after this.
    mem->BucketStart = cpu->BucketStart;
    mem->BucketEnd = cpu->BucketEnd;
    mem->Max = static_cast<int64_t>(usage->MaxMemoryBytes);
    out.push_back(std::move(cpu));
    out.push_back(std::move(mem));
  }
  // When pu_->Collect() fails, neither this mark nor the process counters move, so bucket and
  // figures stretch together.
  lastCollect_ = t;
  return out;
}

std::expected<MetricEvents, Error> DiskUsageCollector::Collect(const rt::Context&, rt::Time t) {
  auto percent = GetDiskUsage(directory_);
  if (!percent) return std::unexpected(percent.error());
  MetricEvents out;
  if (lastCollect_) {
    auto e = std::make_shared<HostDiskUsageEvent>();
    e->BucketStart = UnixMillis(*lastCollect_);
    e->BucketEnd = UnixMillis(t);
    e->Path = directory_;
    // Carries the single reading made in this call.
    e->Max = *percent;
    out.push_back(std::move(e));
  }
  lastCollect_ = t;
  return out;
}

std::expected<MetricEvents, Error> IngestCollector::Collect(const rt::Context&, rt::Time t) {
  // While the feature is off, neither the counter nor lastCollect_ is touched here. After a pause,
  // the next bucket therefore begins at the last collection before it.
  if (!reportMetrics_.IsEnabled()) return MetricEvents{};
  MetricEvents out;
  if (lastCollect_) {
    auto e = std::make_shared<IngestEvent>();
    e->BucketStart = UnixMillis(*lastCollect_);
    e->BucketEnd = UnixMillis(t);
    e->Sum = static_cast<int64_t>(metrics::GetAndResetIngestCounter());
    out.push_back(std::move(e));
  }
  lastCollect_ = t;
  return out;
}

}  // namespace pivra::telemetry
