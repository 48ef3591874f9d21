/*
 * Checks a configuration already read into records against rules that span several values or
 * depend on options and flags. ValidateConfig runs the static rules and, unless fleet management
 * is in full mode, the pipeline rules; ValidatePipelineConfig can also be called directly, with
 * `remote` telling where the pipelines came from. A rule is a function from a record to its own
 * Problems, and a validator gathers these. Add and Addf record errors, Info records warnings. The
 * rules change nothing in the configuration.
 */
#include "domain/config/validate.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "x/gofmt.h"

namespace pivra::config {

namespace {

// Shared by both flags; the problem's path tells which one is meant.
constexpr std::string_view kInsecureFlag = "insecure configuration flag is enabled";
constexpr std::string_view kHTTPS = "https://";

// Byte for byte: a scheme written in capitals is not https.
bool isHTTPS(std::string_view url) { return url.starts_with(kHTTPS); }

void requireHTTPS(Problems& problems, std::string_view url, Path path) {
  if (!isHTTPS(url)) problems.Add(std::move(path), "must begin with https://");
}

// Looks at the configuration's own flags only. Permission given through ReadConfigOptions lifts
// the same rules without a warning from here.
Problems warnInsecureFlags(const Flags& flags) {
  Problems p;
  if (flags.allowInsecureHTTP) p.Info(Path{"allowInsecureHTTP"}, std::string(kInsecureFlag));
  if (flags.allowRemoteCMD) p.Info(Path{"allowRemoteCMD"}, std::string(kInsecureFlag));
  return p;
}

// Modes "full" and "legacy" only; "localConfig" is deliberately not checked.
Problems validateHTTPSAddressesOnlyInFleetManagement(const StaticConfig& c) {
  Problems p;
  // Both modes keep their url under the same key, and the union holds one member at a time, so at
  // most one of the two checks below applies.
  const Path path{"fleetManagement", "url"};
  if (const auto* full = c.fleetManagement.If<FleetManagementFull>()) requireHTTPS(p, full->url, path);
  if (const auto* legacy = c.fleetManagement.If<FleetManagementLegacy>()) requireHTTPS(p, legacy->url, path);
  return p;
}

// The problem sits at the source's `sink` key, where the name is written, not at the sinks
// section.
Problems cannotReferenceUndefinedSink(const PipelineConfig& c) {
  Problems p;
  for (const auto& [name, source] : c.sources) {
    const std::string sink = source.CommonSource().sink;
    if (!c.sinks.contains(sink)) {
      p.Addf(Path{"sources", name, "sink"}, "source references an undefined sink {}.", x::Quote(sink));
    }
  }
  return p;
}

// A source names one sink, so it is reported at most once. A source whose sink is undefined
// matches no entry of this loop and is left to cannotReferenceUndefinedSink.
Problems restrictLoopbackSinkToSyslog(const PipelineConfig& c) {
  Problems p;
  for (const auto& [sinkName, sink] : c.sinks) {
    if (sink.SinkType() != SinkLoopback::kType) continue;
    for (const auto& [name, source] : c.sources) {
      if (source.CommonSource().sink != sinkName) continue;
      const SourceType type = source.SourceType();
      if (type != SourceSyslog::kType) {
        p.Addf(Path{"sources", name}, "sink type {} is not allowed for source type {}", sink.SinkType(), type);
      }
    }
  }
  return p;
}

// The rule runs one way: mode "streaming" demands outputMode "streaming", but that outputMode with
// another mode passes here.
Problems mustUseOutputModeStreamingForModeStreaming(const PipelineConfig& c) {
  Problems p;
  for (const auto& [name, source] : c.sources) {
    const auto* cmd = source.If<SourceCmd>();
    if (cmd != nullptr && cmd->mode == "streaming" && cmd->outputMode != "streaming") {
      p.Add(Path{"sources", name, "outputMode"}, "outputMode must be 'streaming' for mode: 'streaming'");
    }
  }
  return p;
}

Problems validateHTTPSAddressesOnlyInSinks(const PipelineConfig& c) {
  Problems p;
  for (const auto& [name, sink] : c.sinks) {
    // Stays null for sinks other than the three kinds below, which are then skipped. The kinds are
    // listed by hand, whereas NameSinkFiles in start_checks.cpp finds the httpSink member at
    // compile time, so a new HTTP sink must be added here to have its url checked.
    const HTTPSink* http = nullptr;
    if (const auto* s = sink.If<SinkPivra>()) http = &s->httpSink;
    if (const auto* s = sink.If<SinkHec>()) http = &s->httpSink;
    if (const auto* s = sink.If<SinkTessary>()) http = &s->httpSink;
    if (http != nullptr) requireHTTPS(p, http->url, Path{"sinks", name, "url"});
  }
  return p;
}

// Refuses every cmd source it sees; whether they are allowed is decided by ValidatePipelineConfig,
// which runs this rule only when they are not.
Problems cannotUseCMDSource(const PipelineConfig& c) {
  Problems p;
  for (const auto& [name, source] : c.sources) {
    if (source.Is<SourceCmd>()) p.Add(Path{"sources", name}, "source type 'cmd' is not allowed");
  }
  return p;
}

// Every key is read in either syslog mode; a UDP source's receiveBufferSize,
// which would be taken for its socket's, would otherwise go unheeded
// without a word.
Problems warnUnusedUDPReceiveBufferSize(const PipelineConfig& c) {
  // IsDefined limits the warning to sources that carry the key, so a UDP source without it stays
  // quiet.
  Problems p;
  for (const auto& [name, source] : c.sources) {
    const auto* syslog = source.If<SourceSyslog>();
    if (syslog != nullptr && syslog->mode == "udp" && syslog->receiveBufferSize.IsDefined()) {
      p.Info(Path{"sources", name, "receiveBufferSize"},
             "receiveBufferSize sizes the read buffer of a TCP connection; it has no effect in mode 'udp'");
    }
  }
  return p;
}

// A queue's size in MiB: at least 1 (a queue of no bytes never takes a
// batch, so delivery would stall without a word) and at most what the disk
// queue's storage file can address.
constexpr int64_t kMinQueueMB = 1;
constexpr int64_t kMaxQueueMB = 16777215;
// The flush time-out becomes nanoseconds in a signed 64-bit count.
constexpr int64_t kMaxFlushTimeOutMillis = std::numeric_limits<int64_t>::max() / 1000000;

// Both bounds are themselves allowed. With the queue limits, 0 gives "value 0 is less than minimum
// 1", while 1 and 16777215 pass and 16777216 is too much. The path is taken by value so it can be
// moved into the problem.
void requireRange(Problems& problems, int64_t v, int64_t min, int64_t max, Path path) {
  if (v < min) {
    problems.Addf(std::move(path), "value {} is less than minimum {}", v, min);
  } else if (v > max) {
    problems.Addf(std::move(path), "value {} is more than maximum {}", v, max);
  }
}

Problems validateQueueLimits(const PipelineConfig& c) {
  Problems p;
  for (const auto& [name, sink] : c.sinks) {
    const Queue& queue = sink.CommonSink().queue;
    const Path path{"sinks", name, "queue"};
    if (const auto* memory = queue.If<QueueMemory>()) {
      // The division rounds down to 9223372036854 ms, which still fits when multiplied by 1000000;
      // one millisecond more would overflow the signed count. The range is symmetric, so negative
      // values within it pass this rule.
      requireRange(p, memory->flushTimeOutInMillisecond, -kMaxFlushTimeOutMillis, kMaxFlushTimeOutMillis,
                   path.Extend("flushTimeOutInMillisecond"));
      requireRange(p, memory->maxLimitInMB, kMinQueueMB, kMaxQueueMB, path.Extend("maxLimitInMB"));
    }
    // A disk queue has only its size checked here, against the same bounds as a memory queue.
    if (const auto* disk = queue.If<QueueDisk>()) {
      requireRange(p, disk->maxLimitInMB, kMinQueueMB, kMaxQueueMB, path.Extend("maxLimitInMB"));
    }
  }
  return p;
}

// Either side is enough: the caller's option or the configuration's own flag.
bool insecureHTTPAllowed(const ReadConfigOptions& options, const Flags& flags) {
  return options.AllowInsecureHTTP || flags.allowInsecureHTTP;
}

}  // namespace

Problems ValidateStaticConfig(const ReadConfigOptions& options, const Flags& flags, const StaticConfig& config) {
  auto v = NewValidator(config);
  // The flags arrive as a separate argument, so the lambda ignores the record it is given and
  // adapts the rule to the validator's one-argument form.
  v.Validate([&flags](const StaticConfig&) { return warnInsecureFlags(flags); });
  v.ValidateIf(!insecureHTTPAllowed(options, flags), validateHTTPSAddressesOnlyInFleetManagement);
  return v.TakeProblems();
}

Problems ValidatePipelineConfig(const PipelineConfig& config, const ReadConfigOptions& options, const Flags& flags,
                                bool remote) {
  // Pipelines that are not remote may always use cmd sources. Remote ones need the option or the
  // flag: with remote true and both false, cannotUseCMDSource runs and each cmd source becomes an
  // error.
  const bool cmdAllowed = !remote || options.AllowRemoteCMD || flags.allowRemoteCMD;
  auto v = NewValidator(config);
  v.Validate(cannotReferenceUndefinedSink);
  v.Validate(restrictLoopbackSinkToSyslog);
  v.Validate(mustUseOutputModeStreamingForModeStreaming);
  v.ValidateIf(!insecureHTTPAllowed(options, flags), validateHTTPSAddressesOnlyInSinks);
  v.ValidateIf(!cmdAllowed, cannotUseCMDSource);
  v.Validate(validateQueueLimits);
  v.Validate(warnUnusedUDPReceiveBufferSize);
  // Comes last, since it hands over what the rules above have gathered.
  return v.TakeProblems();
}

Problems ValidateConfig(const ReadConfigOptions& options, const Config& config) {
  const StaticConfig& s = config.staticConfig;
  Problems p = ValidateStaticConfig(options, s.flags, s);
  // In full mode the service delivers the pipelines, so the ones in this record are not judged
  // here.
  if (!s.fleetManagement.Is<FleetManagementFull>()) {
    // Passing false marks the pipelines as local, so cmd sources are accepted here whatever
    // allowRemoteCMD says.
    p.Concat(ValidatePipelineConfig(config.pipelineConfig, options, s.flags, false));
  }
  return p;
}

}  // namespace pivra::config
