/*
 * Builds the agent's settings records from decoded values. Each record reader gives
 * UnmarshalStruct a lambda that opens an UnmarshalMapState over the items, fills a local record
 * through one reader per key, and returns it with the problems from Finalize. The two unions, the
 * listener and fleet management, read their tag first and pass the same state on to the function
 * of the chosen variant, which takes the remaining keys and finalizes. The state therefore has to
 * travel by reference, since it knows which keys were already taken.
 */
#include "domain/config/settings_readers.h"

#include "domain/config/defaults.h"

namespace pivra::config {

Result<LogLevel> UnmarshalLogLevel(const YAMLValue& v, const Path& path) {
  // Built on the first call and shared by later ones; C++ guards the set-up of a local static
  // against concurrent first calls. Matching is byte for byte, so "info" passes while "INFO" and
  // "warning" are refused with the whole list in the message.
  static const auto levels =
      unmarshalTextEnumeration<LogLevel>({"trace", "debug", "info", "warn", "error", "fatal", "panic", "disabled"});
  return levels(v, path);
}

Result<std::string> UnmarshalDataDirectory(const YAMLValue& v, const Path& path) { return StringUnmarshaller(v, path); }

Result<bool> UnmarshalFlagAllowInsecureHTTP(const YAMLValue& v, const Path& path) { return BoolUnmarshaller(v, path); }
Result<bool> UnmarshalFlagAllowRemoteCMD(const YAMLValue& v, const Path& path) { return BoolUnmarshaller(v, path); }

Result<Flags> UnmarshalFlags(const YAMLValue& v, const Path& path) {
  // UnmarshalStruct makes a reader out of the lambda, and the trailing (v, path) runs it at once.
  // The lambda captures nothing: its own path parameter hides the outer one.
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) {
    Flags r;
    UnmarshalMapState state = UnmarshalMap(items, path);
    // Each key carries a reference to the field it fills, so r has to stay in place until
    // Unmarshal returns. The defaults are plain arguments, worked out even when the key is
    // present, which is why InitDefaults must come before any read.
    state.Unmarshal(UnmarshalDefaultKey("allowInsecureHTTP", r.allowInsecureHTTP, UnmarshalFlagAllowInsecureHTTP,
                                        DefaultFlagAllowInsecureHTTP()),
                    UnmarshalDefaultKey("allowRemoteCMD", r.allowRemoteCMD, UnmarshalFlagAllowRemoteCMD,
                                        DefaultFlagAllowRemoteCMD()));
    // Braces are evaluated left to right, so r may already be moved from when Finalize runs. All
    // reading into r has to be done before this line.
    return Result<Flags>{std::move(r), state.Finalize()};
  })(v, path);
}

Result<std::string> UnmarshalExperimentalFeatureName(const YAMLValue& v, const Path& path) {
  return StringUnmarshaller(v, path);
}
Result<bool> UnmarshalExperimentalFeatureToggle(const YAMLValue& v, const Path& path) {
  return BoolUnmarshaller(v, path);
}

Result<std::map<std::string, bool>> UnmarshalExperimental(const YAMLValue& v, const Path& path) {
  // Feature names are not compared with a list: an unknown name with a boolean value gets no
  // problem from these two readers.
  static const auto reader = MapUnmarshaller(UnmarshalExperimentalFeatureName, UnmarshalExperimentalFeatureToggle);
  return reader(v, path);
}

Result<int64_t> UnmarshalMaxEventSize(const YAMLValue& v, const Path& path) {
  return IntUnmarshaller<int64_t>(v, path);
}
Result<int64_t> UnmarshalMaxBatchSize(const YAMLValue& v, const Path& path) {
  return IntUnmarshaller<int64_t>(v, path);
}

Result<Settings> UnmarshalSettings(const YAMLValue& v, const Path& path) {
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) {
    Settings r;
    UnmarshalMapState state = UnmarshalMap(items, path);
    state.Unmarshal(UnmarshalDefaultKey("maxEventSize", r.maxEventSize, UnmarshalMaxEventSize, DefaultMaxEventSize()),
                    UnmarshalDefaultKey("maxBatchSize", r.maxBatchSize, UnmarshalMaxBatchSize, DefaultMaxBatchSize()));
    return Result<Settings>{std::move(r), state.Finalize()};
  })(v, path);
}

// ---- Local status API

Result<bool> UnmarshalLocalAPIEnabled(const YAMLValue& v, const Path& path) { return BoolUnmarshaller(v, path); }
Result<std::string> UnmarshalLocalAPIListenerUnixPath(const YAMLValue& v, const Path& path) {
  return StringUnmarshaller(v, path);
}
Result<uint32_t> UnmarshalLocalAPIListenerUnixPerm(const YAMLValue& v, const Path& path) {
  // The number counts by its value, not by its digits: a decimal 600 is octal 1130, of which the
  // 0777 bits keep 0130.
  return IntUnmarshaller<uint32_t>(v, path);
}
Result<std::string> UnmarshalLocalAPIListenerTCPAddress(const YAMLValue& v, const Path& path) {
  return StringUnmarshaller(v, path);
}

namespace {

Result<LocalAPIListener> unmarshalLocalAPIListenerAuto(UnmarshalMapState& state, const Path&) {
  // This variant has no keys of its own, so whatever the mapping holds besides "type" is still
  // untaken when Finalize runs.
  return {LocalAPIListenerAuto{}, state.Finalize()};
}

Result<LocalAPIListener> unmarshalLocalAPIListenerUnix(UnmarshalMapState& state, const Path&) {
  LocalAPIListenerUnix r;
  state.Unmarshal(
      UnmarshalKey("path", r.path, UnmarshalLocalAPIListenerUnixPath),
      UnmarshalDefaultKey("perm", r.perm, UnmarshalLocalAPIListenerUnixPerm, DefaultLocalAPIListenerUnixPerm()));
  return {std::move(r), state.Finalize()};
}

Result<LocalAPIListener> unmarshalLocalAPIListenerTCP(UnmarshalMapState& state, const Path&) {
  LocalAPIListenerTCP r;
  state.Unmarshal(UnmarshalKey("bind", r.bind, UnmarshalLocalAPIListenerTCPAddress));
  return {std::move(r), state.Finalize()};
}

}  // namespace

Result<LocalAPIListener> UnmarshalLocalAPIListener(const YAMLValue& v, const Path& path) {
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) -> Result<LocalAPIListener> {
    UnmarshalMapState state = UnmarshalMap(items, path);
    std::string type;
    // The tag is read on its own first, because it decides which other keys belong to the record.
    // A value of another kind leaves type empty, which matches no branch and ends in
    // UnsupportedVariant.
    state.Unmarshal(UnmarshalKey("type", type, StringUnmarshaller));
    if (type == "auto") return unmarshalLocalAPIListenerAuto(state, path);
    // Where VariantRunsHere says no, "unix" has no message of its own here: it falls past the
    // "tcp" test and is answered like an unknown type.
    if (type == "unix" && VariantRunsHere({"linux", "darwin"})) return unmarshalLocalAPIListenerUnix(state, path);
    if (type == "tcp") return unmarshalLocalAPIListenerTCP(state, path);
    // "named_pipe" runs only on Windows.
    return {LocalAPIListener{}, UnsupportedVariant(state, "type", type)};
  })(v, path);
}

Result<LocalAPI> UnmarshalLocalAPI(const YAMLValue& v, const Path& path) {
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) {
    LocalAPI r;
    UnmarshalMapState state = UnmarshalMap(items, path);
    state.Unmarshal(UnmarshalDefaultKey("listener", r.listener, UnmarshalLocalAPIListener, DefaultLocalAPIListener()),
                    UnmarshalDefaultKey("enabled", r.enabled, UnmarshalLocalAPIEnabled, DefaultLocalAPIEnabled()));
    return Result<LocalAPI>{std::move(r), state.Finalize()};
  })(v, path);
}

// ---- Client TLS and the HTTP keys

Result<std::string> UnmarshalURL(const YAMLValue& v, const Path& path) { return ExpandedStringUnmarshaller(v, path); }
Result<std::string> UnmarshalToken(const YAMLValue& v, const Path& path) { return ExpandedStringUnmarshaller(v, path); }
Result<Proxy> UnmarshalProxy(const YAMLValue& v, const Path& path) { return StringTypeUnmarshaller<Proxy>(v, path); }

Result<bool> UnmarshalTLSInsecure(const YAMLValue& v, const Path& path) { return BoolUnmarshaller(v, path); }
Result<std::string> UnmarshalTLSCACert(const YAMLValue& v, const Path& path) { return StringUnmarshaller(v, path); }
Result<std::string> UnmarshalTLSCAFile(const YAMLValue& v, const Path& path) { return StringUnmarshaller(v, path); }
Result<std::vector<std::string>> UnmarshalTLSCACerts(const YAMLValue& v, const Path& path) {
  static const auto reader = ElementOrArrayUnmarshaller(UnmarshalTLSCACert);
  return reader(v, path);
}
Result<std::vector<std::string>> UnmarshalTLSCAFiles(const YAMLValue& v, const Path& path) {
  static const auto reader = ElementOrArrayUnmarshaller(UnmarshalTLSCAFile);
  return reader(v, path);
}

Result<TLS> UnmarshalTLS(const YAMLValue& v, const Path& path) {
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) {
    TLS r;
    UnmarshalMapState state = UnmarshalMap(items, path);
    // insecure has no default: the field stays undefined when the key is absent, and OrZero below
    // then gives false, so no warning is raised.
    state.Unmarshal(UnmarshalOptionalKey("insecure", r.insecure, UnmarshalTLSInsecure),
                    UnmarshalDefaultKey("caCert", r.caCert, UnmarshalTLSCACerts, DefaultTLSCACerts()),
                    UnmarshalDefaultKey("caFile", r.caFile, UnmarshalTLSCAFiles, DefaultTLSCAFiles()));
    // The problems are kept in a local so that the warning can be added after them, at the key's
    // own path. The flag must be tested before r is moved out below.
    Problems problems = state.Finalize();
    if (r.insecure.OrZero()) problems.Info(path.Extend("insecure"), std::string(kInsecureTLSWarning));
    return Result<TLS>{std::move(r), std::move(problems)};
  })(v, path);
}

// ---- Fleet management

Result<std::string> UnmarshalFleetManagementMode(const YAMLValue& v, const Path& path) {
  return StringUnmarshaller(v, path);
}
Result<std::string> UnmarshalFleetEnrollmentToken(const YAMLValue& v, const Path& path) {
  return ExpandedStringUnmarshaller(v, path);
}
Result<int64_t> UnmarshalFleetEphemeralTimeout(const YAMLValue& v, const Path& path) {
  return IntUnmarshaller<int64_t>(v, path);
}
Result<bool> UnmarshalFleetMetricsCompression(const YAMLValue& v, const Path& path) {
  return BoolUnmarshaller(v, path);
}
// Only the value of a label goes through the expanding reader; its name is kept as written.
Result<std::string> UnmarshalLabelName(const YAMLValue& v, const Path& path) { return StringUnmarshaller(v, path); }
Result<std::string> UnmarshalLabelValue(const YAMLValue& v, const Path& path) {
  return ExpandedStringUnmarshaller(v, path);
}

Result<AutoEnrollment> UnmarshalAutoEnrollment(const YAMLValue& v, const Path& path) {
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) {
    AutoEnrollment r;
    UnmarshalMapState state = UnmarshalMap(items, path);
    // The token is required once autoEnrollment is given, while the optional timeout keeps an
    // absent key distinct from an explicit 0.
    state.Unmarshal(
        UnmarshalKey("enrollmentToken", r.enrollmentToken, UnmarshalFleetEnrollmentToken),
        UnmarshalOptionalKey("ephemeralTimeoutHours", r.ephemeralTimeoutHours, UnmarshalFleetEphemeralTimeout));
    return Result<AutoEnrollment>{std::move(r), state.Finalize()};
  })(v, path);
}

Result<Label> UnmarshalLabel(const YAMLValue& v, const Path& path) {
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) {
    Label r;
    UnmarshalMapState state = UnmarshalMap(items, path);
    state.Unmarshal(UnmarshalKey("name", r.name, UnmarshalLabelName),
                    UnmarshalKey("value", r.value, UnmarshalLabelValue));
    return Result<Label>{std::move(r), state.Finalize()};
  })(v, path);
}

Result<std::vector<Label>> UnmarshalLabels(const YAMLValue& v, const Path& path) {
  static const auto reader = UnmarshalArray(UnmarshalLabel);
  return reader(v, path);
}

namespace {

// "full" and "localConfig" have the same keys.
template <class M>
Result<FleetManagement> unmarshalFleetManagementEnrolled(UnmarshalMapState& state) {
  // M needs the field names used below and must convert to FleetManagement. A key added here
  // becomes valid in both modes.
  M r;
  state.Unmarshal(UnmarshalKey("url", r.url, UnmarshalURL),
                  UnmarshalDefaultKey("proxy", r.proxy, UnmarshalProxy, DefaultProxy()),
                  UnmarshalDefaultKey("tls", r.tls, UnmarshalTLS, DefaultTLS()),
                  UnmarshalOptionalKey("autoEnrollment", r.autoEnrollment, UnmarshalAutoEnrollment),
                  UnmarshalDefaultKey("labels", r.labels, UnmarshalLabels, DefaultLabels()),
                  UnmarshalDefaultKey("metricsCompression", r.metricsCompression, UnmarshalFleetMetricsCompression,
                                      DefaultFleetMetricsCompression()));
  // The mode text is not stored: the type M is what tells "full" from "localConfig" in the result.
  return {std::move(r), state.Finalize()};
}

Result<FleetManagement> unmarshalFleetManagementFull(UnmarshalMapState& state, const Path&) {
  return unmarshalFleetManagementEnrolled<FleetManagementFull>(state);
}

Result<FleetManagement> unmarshalFleetManagementLocalConfig(UnmarshalMapState& state, const Path&) {
  return unmarshalFleetManagementEnrolled<FleetManagementLocalConfig>(state);
}

Result<FleetManagement> unmarshalFleetManagementLegacy(UnmarshalMapState& state, const Path&) {
  FleetManagementLegacy r;
  // The token is required here, and there are no enrollment, label or compression keys: a "labels"
  // entry in a legacy section is left untaken when Finalize runs.
  state.Unmarshal(
      UnmarshalKey("url", r.url, UnmarshalURL), UnmarshalDefaultKey("proxy", r.proxy, UnmarshalProxy, DefaultProxy()),
      UnmarshalDefaultKey("tls", r.tls, UnmarshalTLS, DefaultTLS()), UnmarshalKey("token", r.token, UnmarshalToken));
  return {std::move(r), state.Finalize()};
}

Result<FleetManagement> unmarshalFleetManagementNone(UnmarshalMapState& state, const Path&) {
  return {FleetManagementNone{}, state.Finalize()};
}

}  // namespace

Result<FleetManagement> UnmarshalFleetManagement(const YAMLValue& v, const Path& path) {
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) -> Result<FleetManagement> {
    // A mapping without `mode` is the older form of the section.
    UnmarshalMapState state = UnmarshalMap(items, path);
    std::string mode;
    // The mode goes first since it decides which keys may follow. When it is absent, the default
    // picks the branch, so changing that default changes how every section without a mode is read.
    state.Unmarshal(UnmarshalDefaultKey("mode", mode, UnmarshalFleetManagementMode, DefaultFleetManagementMode()));
    if (mode == "full") return unmarshalFleetManagementFull(state, path);
    if (mode == "localConfig") return unmarshalFleetManagementLocalConfig(state, path);
    if (mode == "legacy") return unmarshalFleetManagementLegacy(state, path);
    if (mode == "none") return unmarshalFleetManagementNone(state, path);
    // The comparisons are exact, so "Full" or "localconfig" ends here, with a zero union and the
    // problems built from the state.
    return {FleetManagement{}, UnsupportedVariant(state, "mode", mode)};
  })(v, path);
}

}  // namespace pivra::config
