// The four collectors that describe the agent and its host in the newest
// metric format: who and where the agent is (system), how much processor
// time and memory it uses (CPU and memory), how full the data directory's
// file system is (disk) and how many bytes the sinks delivered (ingest).
//
// Each windowed collector reports nothing on its first successful call and
// from then on one record per call covering the time since the previous
// successful one.
//
// Thread-safety: each collector belongs to the collection task alone.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pivralog/logger.h"
#include "telemetry/collector.h"
#include "telemetry/host_stats.h"
#include "telemetry/server_feature.h"

namespace pivra::telemetry {

class SystemCollector final : public Collector {
 public:
  // Reads the boot time once; when that fails it logs and reports 0.
  SystemCollector(std::string mode, std::map<std::string, std::string> labels, bool allowRemoteCMD,
                  const pivralog::Logger& logger, const HostPaths& paths = {},
                  const rt::Clock& clock = rt::WallClock());
  std::expected<MetricEvents, Error> Collect(const rt::Context& ctx, rt::Time t) override;

 private:
  const std::string mode_;
  const int64_t startTime_;  // Unix ms
  int64_t bootTime_ = 0;     // Unix ms; 0 when unknown
  const std::map<std::string, std::string> labels_;
  const bool allowRemoteCMD_;
};

class CPUMemCollector final : public Collector, public Sampler {
 public:
  // Fails when the process figures cannot be read (see NewProcessUsage).
  static std::expected<std::unique_ptr<CPUMemCollector>, Error> New(const HostPaths& paths = {});
  explicit CPUMemCollector(std::unique_ptr<ProcessUsage> pu) : pu_(std::move(pu)) {}

  std::expected<MetricEvents, Error> Collect(const rt::Context& ctx, rt::Time t) override;
  Error Sample() override;

 private:
  std::optional<rt::Time> lastCollect_;
  std::unique_ptr<ProcessUsage> pu_;
};

class DiskUsageCollector final : public Collector {
 public:
  explicit DiskUsageCollector(std::string directory) : directory_(std::move(directory)) {}
  std::expected<MetricEvents, Error> Collect(const rt::Context& ctx, rt::Time t) override;

 private:
  std::optional<rt::Time> lastCollect_;
  const std::string directory_;
};

// Reads the process-wide ingest counter, only while the server's
// reportMetrics feature is enabled; the feature must outlive the collector.
class IngestCollector final : public Collector {
 public:
  explicit IngestCollector(const ServerFeature& reportMetrics) : reportMetrics_(reportMetrics) {}
  std::expected<MetricEvents, Error> Collect(const rt::Context& ctx, rt::Time t) override;

 private:
  std::optional<rt::Time> lastCollect_;
  const ServerFeature& reportMetrics_;
};

// Unix milliseconds of a time.
int64_t UnixMillis(rt::Time t);

}  // namespace pivra::telemetry
