// What the agent says about itself to the metric senders: host name,
// operating-system description, version, machine identifier, status, the
// time it started and the HTTP User-Agent.
//
// Thread-safety: every function may be called from any thread; the start
// time is fixed when the program loads, the system description is read once,
// on first use.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "rt/clock.h"
#include "telemetry/metrics_provider.h"

namespace pivra::telemetry {

// The host name; "" when it cannot be read.
std::string Hostname();
// "NAME VERSION (amd64)" from /etc/os-release, else "linux (amd64)";
// read once.
const std::string& System();
// The build version in release builds, else "debug".
std::string Version();
std::string UserAgent();
// The machine identifier; "" until it has been initialised.
std::string MachineID();
// When the agent process started.
rt::Time ProcessStartTime();

// The keys and values of an os-release text (one KEY=VALUE per line).
std::map<std::string, std::string> ParseOSRelease(std::string_view text);
// The system description from an os-release text; nullptr when the file
// could not be read.
std::string SystemDescription(const std::string* osRelease);

class DefaultMetricsProvider final : public MetricsProvider {
 public:
  std::string Hostname() const override;
  uint64_t IngestCounter() const override;
  rt::Time LastActivity() const override;
  std::string MachineID() const override;
  std::string Status() const override;
  std::string System() const override;
  std::string Version() const override;
  std::string UserAgent() const;
};

}  // namespace pivra::telemetry
