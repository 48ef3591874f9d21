/*
 * Reads the map of named sinks, each with its nested queue. UnmarshalSink and UnmarshalQueue work
 * alike: they read the tag and the common keys, then move the common part into the function of the
 * chosen variant together with the state. The HTTP variants share one helper for their connection
 * keys. Finalize is called in the variant functions after their last key, so keys taken at each
 * stage are counted together.
 */
#include "domain/config/sink_readers.h"

#include "domain/config/defaults.h"
#include "domain/config/settings_readers.h"

namespace pivra::config {

// ---- Queues

Result<QueueFullAction> UnmarshalQueueFullAction(const YAMLValue& v, const Path& path) {
  static const auto actions = unmarshalTextEnumeration<QueueFullAction>({"pause", "deleteOldest"});
  return actions(v, path);
}
Result<int64_t> UnmarshalMemoryFlushTimeOutInMillisecond(const YAMLValue& v, const Path& path) {
  return IntUnmarshaller<int64_t>(v, path);
}
Result<int64_t> UnmarshalMemoryMaxLimitInMB(const YAMLValue& v, const Path& path) {
  return IntUnmarshaller<int64_t>(v, path);
}
Result<int64_t> UnmarshalDiskMaxLimitInMB(const YAMLValue& v, const Path& path) {
  return IntUnmarshaller<int64_t>(v, path);
}
Result<std::string> UnmarshalDiskStorageDir(const YAMLValue& v, const Path& path) {
  // A null or a value of another kind also comes back as empty text, so the emptiness test below
  // runs only when the reader found no problem; otherwise one fault would be reported twice.
  auto r = StringUnmarshaller(v, path);
  // An empty directory would put the queue's files at the file system's root.
  if (r.problems.empty() && r.value.empty()) r.problems.Add(path, "must not be empty");
  return r;
}

namespace {

Result<Queue> unmarshalQueueMemory(UnmarshalMapState& state, CommonQueue common, const Path&) {
  // Takes over the common keys already read by UnmarshalQueue; the remaining fields are filled
  // below.
  QueueMemory r{.common = std::move(common)};
  state.Unmarshal(
      UnmarshalDefaultKey("flushTimeOutInMillisecond", r.flushTimeOutInMillisecond,
                          UnmarshalMemoryFlushTimeOutInMillisecond, DefaultMemoryFlushTimeOutInMillisecond()),
      UnmarshalDefaultKey("maxLimitInMB", r.maxLimitInMB, UnmarshalMemoryMaxLimitInMB, DefaultMemoryMaxLimitInMB()));
  return {std::move(r), state.Finalize()};
}

Result<Queue> unmarshalQueueDisk(UnmarshalMapState& state, CommonQueue common, const Path&) {
  QueueDisk r{.common = std::move(common)};
  // Unlike the memory queue, a disk queue has no default limit, so maxLimitInMB must be written.
  // An absent storageDir stays undefined and is not the same as an empty one, which is refused.
  state.Unmarshal(UnmarshalOptionalKey("storageDir", r.storageDir, UnmarshalDiskStorageDir),
                  UnmarshalKey("maxLimitInMB", r.maxLimitInMB, UnmarshalDiskMaxLimitInMB));
  return {std::move(r), state.Finalize()};
}

}  // namespace

Result<Queue> UnmarshalQueue(const YAMLValue& v, const Path& path) {
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) -> Result<Queue> {
    UnmarshalMapState state = UnmarshalMap(items, path);
    std::string type;
    CommonQueue common;
    // fullAction is read before the type is judged, so a faulty action is reported even when the
    // type is unknown.
    state.Unmarshal(
        UnmarshalKey("type", type, StringUnmarshaller),
        UnmarshalDefaultKey("fullAction", common.fullAction, UnmarshalQueueFullAction, DefaultQueueFullAction()));
    // Each branch returns, so common is moved from at most once.
    if (type == "memory") return unmarshalQueueMemory(state, std::move(common), path);
    if (type == "disk") return unmarshalQueueDisk(state, std::move(common), path);
    // "nop" is built only by the pipeline set-up, never read.
    return {Queue{}, UnsupportedVariant(state, "type", type)};
  })(v, path);
}

// ---- Sinks

Result<std::string> UnmarshalSinkName(const YAMLValue& v, const Path& path) { return NameUnmarshaller(v, path); }
Result<int64_t> UnmarshalSinkWorkers(const YAMLValue& v, const Path& path) { return IntUnmarshaller<int64_t>(v, path); }
Result<SinkPivraCompression> UnmarshalSinkPivraCompression(const YAMLValue& v, const Path& path) {
  static const auto methods = unmarshalTextEnumeration<SinkPivraCompression>({"auto", "none", "gzip", "deflate"});
  return methods(v, path);
}
// The value is narrowed to the width of SinkPivraCompressionLevel, which must be an integer type
// for this reader to compile; the level's range is not tested here.
Result<SinkPivraCompressionLevel> UnmarshalSinkPivraCompressionLevel(const YAMLValue& v, const Path& path) {
  return IntUnmarshaller<SinkPivraCompressionLevel>(v, path);
}
Result<std::string> UnmarshalHECSource(const YAMLValue& v, const Path& path) { return StringUnmarshaller(v, path); }
Result<std::string> UnmarshalHECIndex(const YAMLValue& v, const Path& path) { return StringUnmarshaller(v, path); }

namespace {

// The keys every HTTP sink reads after the common keys, from the same mapping.
void unmarshalHTTPSink(UnmarshalMapState& state, HTTPSink& r) {
  // Leaves the state open on purpose: the caller may read more keys, as the "hec" sink does, and
  // must call Finalize itself.
  state.Unmarshal(
      UnmarshalKey("url", r.url, UnmarshalURL), UnmarshalKey("token", r.token, UnmarshalToken),
      UnmarshalDefaultKey("proxy", r.proxy, UnmarshalProxy, DefaultProxy()),
      UnmarshalDefaultKey("tls", r.tls, UnmarshalTLS, DefaultTLS()),
      UnmarshalDefaultKey("compression", r.compression, UnmarshalSinkPivraCompression, DefaultSinkPivraCompression()),
      UnmarshalDefaultKey("compressionLevel", r.compressionLevel, UnmarshalSinkPivraCompressionLevel,
                          DefaultSinkPivraCompressionLevel()));
}

// Serves both "pivra" and "quorvane".
Result<Sink> unmarshalSinkPivra(UnmarshalMapState& state, CommonSink common, const Path&) {
  SinkPivra r{.common = std::move(common)};
  unmarshalHTTPSink(state, r.httpSink);
  return {std::move(r), state.Finalize()};
}

Result<Sink> unmarshalSinkTessary(UnmarshalMapState& state, CommonSink common, const Path&) {
  SinkTessary r{.common = std::move(common)};
  unmarshalHTTPSink(state, r.httpSink);
  return {std::move(r), state.Finalize()};
}

Result<Sink> unmarshalSinkHec(UnmarshalMapState& state, CommonSink common, const Path&) {
  SinkHec r{.common = std::move(common)};
  unmarshalHTTPSink(state, r.httpSink);
  // These keys belong to this variant alone and must be read before Finalize, or they would still
  // be untaken when it runs.
  state.Unmarshal(UnmarshalOptionalKey("source", r.source, UnmarshalHECSource),
                  UnmarshalOptionalKey("index", r.index, UnmarshalHECIndex));
  return {std::move(r), state.Finalize()};
}

Result<Sink> unmarshalSinkLoopback(UnmarshalMapState& state, CommonSink common, const Path&) {
  // Reads nothing beyond the common keys, so a "url" written here is left untaken for Finalize.
  return {SinkLoopback{.common = std::move(common)}, state.Finalize()};
}

}  // namespace

Result<Sink> UnmarshalSink(const YAMLValue& v, const Path& path) {
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) -> Result<Sink> {
    UnmarshalMapState state = UnmarshalMap(items, path);
    std::string type;
    CommonSink common;
    // The two size limits are optional rather than defaulted, so a sink that leaves them out can
    // be told apart from one that sets them. They use the same readers as the settings record.
    state.Unmarshal(UnmarshalKey("type", type, StringUnmarshaller),
                    UnmarshalDefaultKey("queue", common.queue, UnmarshalQueue, DefaultQueue()),
                    UnmarshalDefaultKey("workers", common.workers, UnmarshalSinkWorkers, DefaultSinkWorkers()),
                    UnmarshalOptionalKey("maxEventSize", common.maxEventSize, UnmarshalMaxEventSize),
                    UnmarshalOptionalKey("maxBatchSize", common.maxBatchSize, UnmarshalMaxBatchSize));
    if (type == "hec") return unmarshalSinkHec(state, std::move(common), path);
    // The spelling of the type is not passed on: both names give an identical SinkPivra.
    if (type == "pivra" || type == "quorvane") return unmarshalSinkPivra(state, std::move(common), path);
    if (type == "tessary") return unmarshalSinkTessary(state, std::move(common), path);
    if (type == "loopback") return unmarshalSinkLoopback(state, std::move(common), path);
    // "console" runs on other systems only.
    return {Sink{}, UnsupportedVariant(state, "type", type)};
  })(v, path);
}

Result<std::map<std::string, Sink>> UnmarshalSinks(const YAMLValue& v, const Path& path) {
  // Keys go through the name rule and values through the sink reader, so "my sink" is reported for
  // its space whatever the sink holds.
  static const auto reader = MapUnmarshaller(UnmarshalSinkName, UnmarshalSink);
  return reader(v, path);
}

}  // namespace pivra::config
