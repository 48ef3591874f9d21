// The body of the older metric formats: one summary record of the agent per
// interval, with its sources and their errors.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.h"

namespace pivra::fleetapi {

struct LogSourceError {
  std::string SourceIdentifier;
  std::string Error;
  friend bool operator==(const LogSourceError&, const LogSourceError&) = default;
};

struct LogSource {
  std::string SourceName;
  std::string SourceType;
  std::string Token;  // left out of the JSON when empty
  std::string SinkType;
  std::string Parser;  // left out of the JSON when empty
  uint64_t CollectedBytes = 0;
  uint64_t CollectedEvents = 0;
  uint64_t CollectedBatches = 0;
  std::vector<LogSourceError> Errors;  // left out of the JSON when empty
  friend bool operator==(const LogSource&, const LogSource&) = default;
};

struct MetricEvent {
  std::string MachineID;
  std::string System;
  std::string Version;
  std::string Hostname;
  uint64_t IngestCounter = 0;
  std::string Status;
  std::string LastActivity;  // RFC 3339, whole seconds, local offset
  std::vector<LogSource> LogSources;              // always written
  std::vector<std::string> ManagementErrors;      // left out when empty
  std::vector<diagnostics::Problem> Diagnostics;  // left out when empty
  friend bool operator==(const MetricEvent&, const MetricEvent&) = default;
};

}  // namespace pivra::fleetapi
