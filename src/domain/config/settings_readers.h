// Readers of the agent settings: the static half of the configuration
// (fleet management, log level, data directory, flags, experimental
// features, local status API), the `settings` record of the pipeline half,
// and the client TLS record and HTTP keys shared with the HTTP sinks.
//
// Each reader takes a decoded value and its key path and returns the value
// with every problem found; none stops at the first problem. The only
// informational problem is the warning of a `tls` record with `insecure`
// true.
//
// Thread-safety: pure functions over read-only built-in defaults
// (defaults.h); any number may run at once after InitDefaults.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "domain/config/records.h"
#include "domain/config/unmarshal.h"

namespace pivra::config {

// An enumeration reader of the text type T over the listed texts.
template <class T>
auto unmarshalTextEnumeration(std::initializer_list<const char*> values) {
  std::vector<T> allowed;
  for (const char* v : values) allowed.emplace_back(v);
  return unmarshalEnumeration<T>(std::move(allowed));
}

inline constexpr std::string_view kInsecureTLSWarning =
    "TLS certificate verification is disabled. This is deprecated and may be removed in future versions";

// Top-level keys.
Result<FleetManagement> UnmarshalFleetManagement(const YAMLValue& v, const Path& path);
Result<LogLevel> UnmarshalLogLevel(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalDataDirectory(const YAMLValue& v, const Path& path);
Result<Flags> UnmarshalFlags(const YAMLValue& v, const Path& path);
Result<std::map<std::string, bool>> UnmarshalExperimental(const YAMLValue& v, const Path& path);
Result<LocalAPI> UnmarshalLocalAPI(const YAMLValue& v, const Path& path);
Result<Settings> UnmarshalSettings(const YAMLValue& v, const Path& path);

// Flags.
Result<bool> UnmarshalFlagAllowInsecureHTTP(const YAMLValue& v, const Path& path);
Result<bool> UnmarshalFlagAllowRemoteCMD(const YAMLValue& v, const Path& path);

// Experimental features.
Result<std::string> UnmarshalExperimentalFeatureName(const YAMLValue& v, const Path& path);
Result<bool> UnmarshalExperimentalFeatureToggle(const YAMLValue& v, const Path& path);

// Settings, also the `maxEventSize` and `maxBatchSize` of a sink.
Result<int64_t> UnmarshalMaxEventSize(const YAMLValue& v, const Path& path);
Result<int64_t> UnmarshalMaxBatchSize(const YAMLValue& v, const Path& path);

// Local status API.
Result<LocalAPIListener> UnmarshalLocalAPIListener(const YAMLValue& v, const Path& path);
Result<bool> UnmarshalLocalAPIEnabled(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalLocalAPIListenerUnixPath(const YAMLValue& v, const Path& path);
// Kept as written (low 32 bits); the listener applies only the 0777 bits.
Result<uint32_t> UnmarshalLocalAPIListenerUnixPerm(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalLocalAPIListenerTCPAddress(const YAMLValue& v, const Path& path);

// Fleet management. The mode is a plain text: its value picks the member.
Result<std::string> UnmarshalFleetManagementMode(const YAMLValue& v, const Path& path);
Result<AutoEnrollment> UnmarshalAutoEnrollment(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalFleetEnrollmentToken(const YAMLValue& v, const Path& path);
Result<int64_t> UnmarshalFleetEphemeralTimeout(const YAMLValue& v, const Path& path);
Result<std::vector<Label>> UnmarshalLabels(const YAMLValue& v, const Path& path);
Result<Label> UnmarshalLabel(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalLabelName(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalLabelValue(const YAMLValue& v, const Path& path);
Result<bool> UnmarshalFleetMetricsCompression(const YAMLValue& v, const Path& path);

// Shared with the HTTP sinks. URL and token expand environment references.
Result<std::string> UnmarshalURL(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalToken(const YAMLValue& v, const Path& path);
Result<Proxy> UnmarshalProxy(const YAMLValue& v, const Path& path);
Result<TLS> UnmarshalTLS(const YAMLValue& v, const Path& path);
Result<bool> UnmarshalTLSInsecure(const YAMLValue& v, const Path& path);
Result<std::vector<std::string>> UnmarshalTLSCACerts(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalTLSCACert(const YAMLValue& v, const Path& path);
Result<std::vector<std::string>> UnmarshalTLSCAFiles(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalTLSCAFile(const YAMLValue& v, const Path& path);

}  // namespace pivra::config
