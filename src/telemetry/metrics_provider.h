// What the agent says about itself to the metric senders, as a contract: the
// older formats' sender reads it at every sample, and tests stand in their
// own figures. DefaultMetricsProvider (agent_info.h) answers for this
// process.
//
// Thread-safety: implementations may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "rt/clock.h"

namespace pivra::telemetry {

class MetricsProvider {
 public:
  virtual ~MetricsProvider() = default;
  virtual std::string Hostname() const = 0;
  // The bytes the sinks delivered since the previous call (reads and resets
  // the process-wide counter).
  virtual uint64_t IngestCounter() const = 0;
  virtual rt::Time LastActivity() const = 0;
  virtual std::string MachineID() const = 0;
  virtual std::string Status() const = 0;
  virtual std::string System() const = 0;
  virtual std::string Version() const = 0;
};

}  // namespace pivra::telemetry
