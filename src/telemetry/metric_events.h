// The seven telemetry records of the newest metric format: the sources and
// problems reports, the host and agent description, the agent's CPU and
// memory use, the disk use of the data directory and the bytes ingested.
//
// Each is a plain value that writes itself as one compact JSON object with a
// "kind" member and every object's members in ascending byte order of their
// keys; an Optional that is not defined is left out, a list is always
// written ([] when empty). Times are Unix milliseconds.
//
// Thread-safety: plain values; ToJSON may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "domain/optional/optional.h"
#include "interfaces/interfaces.h"

namespace pivra::telemetry {

template <class T>
using Optional = optional::Optional<T>;

struct Errors {
  std::string SourceIdentifier;
  std::string Error;
  friend bool operator==(const Errors&, const Errors&) = default;
};

struct Sources {
  std::string SourceName;
  std::string SourceType;
  Optional<std::string> Token;
  std::string SinkType;
  int64_t CollectedBytes = 0;
  int64_t CollectedEvents = 0;
  int64_t CollectedBatches = 0;
  Optional<std::string> Parser;
  std::vector<telemetry::Errors> Errors;
  friend bool operator==(const Sources&, const Sources&) = default;
};

struct Problems {
  std::string Message;
  Optional<std::string> Error;
  std::string Category;  // "logsources", "pipeline" or "fleetmanagement"
  friend bool operator==(const Problems&, const Problems&) = default;
};

struct SourcesEvent : interfaces::MetricEvent {
  int64_t Timestamp = 0;
  std::vector<telemetry::Sources> Sources;
  std::string Kind() const override { return "sources"; }
  std::string ToJSON() const override;
};

struct ProblemsReportEvent : interfaces::MetricEvent {
  int64_t Timestamp = 0;
  std::vector<telemetry::Problems> Problems;
  std::string Kind() const override { return "problemsReport"; }
  std::string ToJSON() const override;
};

struct SystemEvent : interfaces::MetricEvent {
  int64_t Timestamp = 0;
  std::string Version;
  std::string Hostname;
  std::string System;
  int64_t StartTime = 0;
  int64_t BootTime = 0;
  std::string Mode;
  Optional<std::string> MachineId;
  Optional<std::map<std::string, std::string>> Labels;
  Optional<std::string> Os;
  Optional<bool> AllowRemoteCMD;
  Optional<std::string> UserAgent;
  std::string Kind() const override { return "system"; }
  std::string ToJSON() const override;
};

struct CollectorCpuUsageEvent : interfaces::MetricEvent {
  int64_t BucketStart = 0;
  int64_t BucketEnd = 0;
  double Avg = 0;
  int64_t Cores = 0;
  std::string Kind() const override { return "collectorCpuUsage"; }
  std::string ToJSON() const override;
};

struct CollectorMemoryUsageEvent : interfaces::MetricEvent {
  int64_t BucketStart = 0;
  int64_t BucketEnd = 0;
  int64_t Max = 0;
  std::string Kind() const override { return "collectorMemoryUsage"; }
  std::string ToJSON() const override;
};

struct HostDiskUsageEvent : interfaces::MetricEvent {
  int64_t BucketStart = 0;
  int64_t BucketEnd = 0;
  std::string Path;
  double Max = 0;
  std::string Kind() const override { return "hostDiskUsage"; }
  std::string ToJSON() const override;
};

struct IngestEvent : interfaces::MetricEvent {
  int64_t BucketStart = 0;
  int64_t BucketEnd = 0;
  int64_t Sum = 0;
  std::string Kind() const override { return "ingest"; }
  std::string ToJSON() const override;
};

}  // namespace pivra::telemetry
