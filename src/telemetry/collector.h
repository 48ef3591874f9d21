// Telemetry is what the agent reports about itself and its host: who and
// where it is, its CPU, memory and disk use, the bytes ingested, as records
// of the newest metric format gathered by collectors and batched towards a
// sender. Fleet management, above it, sets the server's feature flags,
// supplies the report collector and the sender, and runs the tasks; nothing
// here knows fleet management.
//
// This header holds the contracts of the collection: collectors asked for
// events at their periods, samplers run on every tick, and the sender that
// delivers a batch of JSON records.
//
// Thread-safety: a collector and a sampler belong to the collection task
// alone; a sender is called by one send loop at a time.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/interfaces.h"
#include "rt/clock.h"
#include "rt/context.h"
#include "x/error.h"

namespace pivra::telemetry {

using MetricEvents = std::vector<std::shared_ptr<interfaces::MetricEvent>>;

class Collector {
 public:
  virtual ~Collector() = default;
  // The events due at tick time t; an error contributes nothing.
  virtual std::expected<MetricEvents, Error> Collect(const rt::Context& ctx, rt::Time t) = 0;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual Error Sample() = 0;
};

class Sender {
 public:
  virtual ~Sender() = default;
  // Delivers one batch of JSON records, each sent as it stands.
  virtual Error Send(const rt::Context& ctx, const std::vector<std::string_view>& records) = 0;
};

struct SystemMetricsCollectorConfig {
  std::string FleetManagementMode;  // "full" or "localConfig"
  std::string DataDirectory;        // "" when not set
  std::map<std::string, std::string> Labels;
  bool AllowRemoteCMD = false;
};

}  // namespace pivra::telemetry
