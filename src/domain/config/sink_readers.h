// Readers of the `sinks` mapping: sink names, the sink union with its common
// keys and variants, and the queue union every sink carries under `queue`.
//
// A sink written with type "quorvane" is read as the pivra sink. Refused and
// unknown types ("console" among them) give "invalid field" for every key the
// common readers did not take, then "unsupported type %q"; the union is then
// left at its zero value, and the configuration is rejected by the error.
//
// Thread-safety: pure functions over read-only built-in defaults
// (defaults.h); any number may run at once after InitDefaults.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "domain/config/records.h"
#include "domain/config/unmarshal.h"

namespace pivra::config {

Result<std::map<std::string, Sink>> UnmarshalSinks(const YAMLValue& v, const Path& path);
// Also the `sink` key of every source.
Result<std::string> UnmarshalSinkName(const YAMLValue& v, const Path& path);
Result<Sink> UnmarshalSink(const YAMLValue& v, const Path& path);

Result<int64_t> UnmarshalSinkWorkers(const YAMLValue& v, const Path& path);
Result<SinkPivraCompression> UnmarshalSinkPivraCompression(const YAMLValue& v, const Path& path);
Result<SinkPivraCompressionLevel> UnmarshalSinkPivraCompressionLevel(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalHECSource(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalHECIndex(const YAMLValue& v, const Path& path);

Result<Queue> UnmarshalQueue(const YAMLValue& v, const Path& path);
Result<QueueFullAction> UnmarshalQueueFullAction(const YAMLValue& v, const Path& path);
Result<int64_t> UnmarshalMemoryFlushTimeOutInMillisecond(const YAMLValue& v, const Path& path);
Result<int64_t> UnmarshalMemoryMaxLimitInMB(const YAMLValue& v, const Path& path);
Result<int64_t> UnmarshalDiskMaxLimitInMB(const YAMLValue& v, const Path& path);
Result<std::string> UnmarshalDiskStorageDir(const YAMLValue& v, const Path& path);

}  // namespace pivra::config
