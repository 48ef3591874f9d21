// The configuration records: plain values that the key readers build from the
// YAML file and that everything else only reads.
//
// Field names are the YAML keys (leading capitals lowered; `namespace_` is the
// one rename, for the keyword). Optional keys are Optional<T>. A record that
// the file writes in the same mapping as its owner (a `common` part, an
// embedded HTTP or database part) is still a field of its own type here; the
// readers read its keys from the owner's mapping.
//
// Named text types (CmdMode, QueueFullAction, ...) are distinct types over a
// text: built explicitly from a std::string, compared with each other or with
// a plain text, printed as their text.
//
// Unions (Source, Sink, Queue, ...) hold one member record in a std::variant.
// Each offers the common accessor (a copy of the member's `common`) and the
// type accessor (the member kind's fixed key, whatever its fields hold), plus
// Get<M>() and If<M>() to select a member.
//
// A union may also be empty: default-constructed, or what a reader returns
// when it refuses the type, so a refused type never passes for a real member.
// An empty union answers an empty type text and a zero common record; Get<M>()
// on it fails like on any other member. Readers hand one out only together
// with an error problem, or inside an Optional left undefined.
//
// Thread-safety: plain values, built once and only read afterwards.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "domain/optional/optional.h"
#include "domain/optional/type_name.h"

namespace pivra::config {

using optional::Optional;

// A text of the named type Tag.
template <class Tag>
struct Text {
  std::string value;

  Text() = default;
  explicit Text(std::string v) : value(std::move(v)) {}

  const std::string& String() const { return value; }
  operator std::string_view() const { return value; }  // NOLINT: texts read as texts

  bool operator==(const Text&) const = default;
  friend bool operator==(const Text& a, std::string_view b) { return a.value == b; }
  friend std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.value; }
};

using LogLevel = Text<struct LogLevelTag>;
using QueueFullAction = Text<struct QueueFullActionTag>;
using CmdMode = Text<struct CmdModeTag>;
using CmdOutputMode = Text<struct CmdOutputModeTag>;
using SyslogMode = Text<struct SyslogModeTag>;
using FileEncoding = Text<struct FileEncodingTag>;
using InternalPriority = Text<struct InternalPriorityTag>;
using RegexFilterMode = Text<struct RegexFilterModeTag>;
using SinkPivraCompression = Text<struct SinkPivraCompressionTag>;
using TLSVersion = Text<struct TLSVersionTag>;
using TLSCipherSuite = Text<struct TLSCipherSuiteTag>;
using Proxy = Text<struct ProxyTag>;
using SourceType = Text<struct SourceTypeTag>;
using SinkType = Text<struct SinkTypeTag>;
using QueueType = Text<struct QueueTypeTag>;
using TransformType = Text<struct TransformTypeTag>;
using FleetManagementMode = Text<struct FleetManagementModeTag>;
using LocalAPIListenerType = Text<struct LocalAPIListenerTypeTag>;
using DatabaseQueryType = Text<struct DatabaseQueryTypeTag>;
using SourceSyslogTLSClientAuthenticationType = Text<struct SourceSyslogTLSClientAuthenticationTypeTag>;
using SourceSyslogUDPJoiningType = Text<struct SourceSyslogUDPJoiningTypeTag>;

using SinkPivraCompressionLevel = int64_t;

// The shared part of every union: the variant, member selection and the two
// accessors' machinery. Each member record declares `static constexpr
// std::string_view kType`, its type key. std::monostate comes first so that a
// default-constructed union is empty rather than its first member.
template <class Common, class TypeText, class... M>
struct Union {
  using common_type = Common;

  std::variant<std::monostate, M...> member;

  Union() = default;
  template <class X>
  requires(std::is_same_v<std::remove_cvref_t<X>, M> || ...) Union(X&& m)
      : member(std::forward<X>(m)) {}  // NOLINT: a member is its union

  bool Empty() const { return std::holds_alternative<std::monostate>(member); }
  bool HasMember() const { return !Empty(); }

  template <class X>
  bool Is() const {
    return std::holds_alternative<X>(member);
  }
  template <class X>
  const X& Get() const {
    return std::get<X>(member);
  }
  template <class X>
  const X* If() const {
    return std::get_if<X>(&member);
  }

  // The name of the record held, as %T prints it; "<nil>" when empty.
  std::string MemberTypeName() const {
    return std::visit(
        []<class X>(const X&) -> std::string {
          if constexpr (std::is_same_v<X, std::monostate>) {
            return "<nil>";
          } else {
            return optional::TypeName<X>();
          }
        },
        member);
  }

  bool operator==(const Union&) const = default;

 protected:
  Common CommonOf() const {
    return std::visit(
        []<class X>(const X& m) {
          if constexpr (std::is_same_v<X, std::monostate>) {
            return Common();
          } else {
            return Common(m.common);
          }
        },
        member);
  }
  TypeText TypeOf() const {
    return std::visit(
        []<class X>(const X&) {
          if constexpr (std::is_same_v<X, std::monostate>) {
            return TypeText();
          } else {
            return TypeText(std::string(X::kType));
          }
        },
        member);
  }
};

// The unions' declarations differ only in names.
#define PIVRA_CONFIG_UNION(Name, CommonRecord, TypeName, TypeAccessor, ...)   \
  struct Name : Union<CommonRecord, TypeName, __VA_ARGS__> {                  \
    using Union::Union;                                                       \
    ::pivra::config::CommonRecord CommonRecord() const { return CommonOf(); } \
    ::pivra::config::TypeName TypeAccessor() const { return TypeOf(); }       \
    bool operator==(const Name&) const = default;                             \
  }

// Client-side TLS, of the fleet connection and of the HTTP sinks.
struct TLS {
  Optional<bool> insecure;
  std::vector<std::string> caCert;
  std::vector<std::string> caFile;
  bool operator==(const TLS&) const = default;
};

// ---- Queues

struct CommonQueue {
  QueueFullAction fullAction;
  bool operator==(const CommonQueue&) const = default;
};

struct QueueMemory {
  static constexpr std::string_view kType = "memory";
  CommonQueue common;
  int64_t flushTimeOutInMillisecond = 0;
  int64_t maxLimitInMB = 0;
  bool operator==(const QueueMemory&) const = default;
};

struct QueueDisk {
  static constexpr std::string_view kType = "disk";
  CommonQueue common;
  Optional<std::string> storageDir;
  int64_t maxLimitInMB = 0;
  bool operator==(const QueueDisk&) const = default;
};

// Never read from a text: the pipeline set-up builds it for a loopback sink.
struct QueueNop {
  static constexpr std::string_view kType = "nop";
  CommonQueue common;
  bool operator==(const QueueNop&) const = default;
};

PIVRA_CONFIG_UNION(Queue, CommonQueue, QueueType, QueueType, QueueMemory, QueueDisk, QueueNop);

// ---- Sinks

struct CommonSink {
  Queue queue;
  int64_t workers = 0;
  Optional<int64_t> maxEventSize;
  Optional<int64_t> maxBatchSize;
  bool operator==(const CommonSink&) const = default;
};

struct HTTPSink {
  std::string url;
  std::string token;
  Proxy proxy;
  TLS tls;
  SinkPivraCompression compression;
  SinkPivraCompressionLevel compressionLevel = 0;
  bool operator==(const HTTPSink&) const = default;
};

// Also read for the type key "quorvane".
struct SinkPivra {
  static constexpr std::string_view kType = "pivra";
  CommonSink common;
  HTTPSink httpSink;
  bool operator==(const SinkPivra&) const = default;
};

struct SinkTessary {
  static constexpr std::string_view kType = "tessary";
  CommonSink common;
  HTTPSink httpSink;
  bool operator==(const SinkTessary&) const = default;
};

struct SinkHec {
  static constexpr std::string_view kType = "hec";
  CommonSink common;
  HTTPSink httpSink;
  Optional<std::string> source;
  Optional<std::string> index;
  bool operator==(const SinkHec&) const = default;
};

struct SinkLoopback {
  static constexpr std::string_view kType = "loopback";
  CommonSink common;
  bool operator==(const SinkLoopback&) const = default;
};

PIVRA_CONFIG_UNION(Sink, CommonSink, SinkType, SinkType, SinkPivra, SinkTessary, SinkHec, SinkLoopback);

// ---- Transforms

struct CommonTransform {
  bool operator==(const CommonTransform&) const = default;
};

struct TransformRegexFilter {
  static constexpr std::string_view kType = "regex_filter";
  CommonTransform common;
  Optional<std::string> field;
  std::string pattern;
  RegexFilterMode mode;
  bool operator==(const TransformRegexFilter&) const = default;
};

struct TransformStaticFields {
  static constexpr std::string_view kType = "static_fields";
  CommonTransform common;
  std::map<std::string, std::string> fields;
  bool operator==(const TransformStaticFields&) const = default;
};

struct KubernetesKVFilter {
  Optional<std::string> include;
  Optional<std::string> exclude;
  bool operator==(const KubernetesKVFilter&) const = default;
};

struct KubernetesLabels {
  KubernetesKVFilter kubernetesKVFilter;
  std::string prefix;
  bool operator==(const KubernetesLabels&) const = default;
};

struct KubernetesAnnotations {
  KubernetesKVFilter kubernetesKVFilter;
  std::string prefix;
  bool operator==(const KubernetesAnnotations&) const = default;
};

// Written with the keys "prefix", "image", "image_hash", "container_name",
// "container_id", "node_name", "namespace", "pod_name" and "pod_id".
struct KubernetesFields {
  std::string prefix;
  std::string image;
  std::string imageHash;
  std::string containerName;
  std::string containerID;
  std::string nodeName;
  std::string namespace_;
  std::string podName;
  std::string podID;
  bool operator==(const KubernetesFields&) const = default;
};

struct TransformKubernetes {
  static constexpr std::string_view kType = "kubernetes";
  CommonTransform common;
  std::string prefix;
  KubernetesLabels labels;
  KubernetesAnnotations annotations;
  KubernetesFields fields;
  bool operator==(const TransformKubernetes&) const = default;
};

PIVRA_CONFIG_UNION(Transform, CommonTransform, TransformType, TransformType, TransformRegexFilter,
                   TransformStaticFields, TransformKubernetes);

// ---- Sources

struct CommonSource {
  std::string sink;  // name of the sink in `sinks` that the source feeds
  Optional<std::string> parser;
  Optional<std::vector<Transform>> transforms;  // applied in the order written
  bool operator==(const CommonSource&) const = default;
};

struct SourceFile {
  static constexpr std::string_view kType = "file";
  CommonSource common;
  std::vector<std::string> include;
  Optional<std::vector<std::string>> exclude;
  int64_t fingerprintBytes = 0;
  Optional<std::string> multiLineBeginsWith;
  Optional<std::string> multiLineContinuesWith;
  Optional<std::string> multiLineEndsWith;
  std::vector<std::string> excludeExtensions;
  int64_t inactivityTimeout = 0;  // seconds
  Optional<FileEncoding> encoding;
  bool operator==(const SourceFile&) const = default;
};

struct SourceCmd {
  static constexpr std::string_view kType = "cmd";
  CommonSource common;
  std::string cmd;
  std::vector<std::string> args;
  std::string workingDir;
  int64_t interval = 0;  // seconds
  CmdMode mode;
  Optional<std::map<std::string, std::string>> env;
  CmdOutputMode outputMode;
  bool operator==(const SourceCmd&) const = default;
};

struct CommonSourceSyslogUDPJoining {
  bool operator==(const CommonSourceSyslogUDPJoining&) const = default;
};

struct SourceSyslogUDPJoiningCiscoISE {
  static constexpr std::string_view kType = "cisco-ise";
  CommonSourceSyslogUDPJoining common;
  int64_t bufferSize = 0;
  uint64_t windowSize = 0;
  int64_t eventLimit = 0;
  Optional<std::string> regex;
  bool operator==(const SourceSyslogUDPJoiningCiscoISE&) const = default;
};

PIVRA_CONFIG_UNION(SourceSyslogUDPJoining, CommonSourceSyslogUDPJoining, SourceSyslogUDPJoiningType,
                   SourceSyslogUDPJoiningType, SourceSyslogUDPJoiningCiscoISE);

struct SourceSyslog {
  static constexpr std::string_view kType = "syslog";
  CommonSource common;
  int64_t port = 0;
  Optional<std::string> bind;
  SyslogMode mode;
  Optional<int64_t> maxEventSize;
  Optional<int64_t> receiveBufferSize;
  bool strict = false;
  bool supportsOctetCounting = false;
  Optional<std::string> nonTransparentFramingTrailer;
  Optional<int64_t> workers;
  Optional<SourceSyslogUDPJoining> joining;
  bool operator==(const SourceSyslog&) const = default;
};

struct CommonSourceSyslogTLSClientAuthentication {
  bool operator==(const CommonSourceSyslogTLSClientAuthentication&) const = default;
};

struct SourceSyslogTLSClientAuthenticationNone {
  static constexpr std::string_view kType = "none";
  CommonSourceSyslogTLSClientAuthentication common;
  bool operator==(const SourceSyslogTLSClientAuthenticationNone&) const = default;
};

struct SourceSyslogTLSClientAuthenticationCA {
  static constexpr std::string_view kType = "ca";
  CommonSourceSyslogTLSClientAuthentication common;
  std::string caFile;
  bool operator==(const SourceSyslogTLSClientAuthenticationCA&) const = default;
};

struct SourceSyslogTLSClientAuthenticationFingerprint {
  static constexpr std::string_view kType = "fingerprint";
  CommonSourceSyslogTLSClientAuthentication common;
  std::vector<std::string> fingerprints;
  bool operator==(const SourceSyslogTLSClientAuthenticationFingerprint&) const = default;
};

PIVRA_CONFIG_UNION(SourceSyslogTLSClientAuthentication, CommonSourceSyslogTLSClientAuthentication,
                   SourceSyslogTLSClientAuthenticationType, SourceSyslogTLSClientAuthenticationType,
                   SourceSyslogTLSClientAuthenticationNone, SourceSyslogTLSClientAuthenticationCA,
                   SourceSyslogTLSClientAuthenticationFingerprint);

// Server-side TLS of the syslog TLS source.
struct ServerTLS {
  Optional<std::vector<TLSCipherSuite>> ciphers;
  TLSVersion minVersion;
  TLSVersion maxVersion;
  bool operator==(const ServerTLS&) const = default;
};

struct SourceSyslogTLS {
  static constexpr std::string_view kType = "syslog_tls";
  CommonSource common;
  int64_t port = 0;
  Optional<std::string> bind;
  std::string certificateFile;
  std::string keyFile;
  SourceSyslogTLSClientAuthentication clientAuthentication;
  ServerTLS tls;
  Optional<int64_t> maxEventSize;
  Optional<int64_t> receiveBufferSize;
  bool strict = false;
  Optional<std::string> nonTransparentFramingTrailer;
  bool operator==(const SourceSyslogTLS&) const = default;
};

struct SourceJournald {
  static constexpr std::string_view kType = "journald";
  CommonSource common;
  Optional<std::string> directory;
  Optional<std::vector<std::string>> includeUnits;
  Optional<std::vector<std::string>> excludeUnits;
  bool currentBootOnly = false;
  bool operator==(const SourceJournald&) const = default;
};

struct SourceInternal {
  static constexpr std::string_view kType = "internal";
  CommonSource common;
  std::string from;
  InternalPriority priority;
  bool operator==(const SourceInternal&) const = default;
};

struct CommonDatabaseQuery {
  bool operator==(const CommonDatabaseQuery&) const = default;
};

struct DatabaseQueryBuilder {
  static constexpr std::string_view kType = "builder";
  CommonDatabaseQuery common;
  std::string table;
  std::string keyColumn;
  std::string messageColumn;
  std::map<std::string, std::string> additionalColumns;
  bool operator==(const DatabaseQueryBuilder&) const = default;
};

struct DatabaseQueryCustom {
  static constexpr std::string_view kType = "custom";
  CommonDatabaseQuery common;
  std::string selectQuery;
  std::string keyColumn;
  std::string messageColumn;
  std::map<std::string, std::string> additionalColumns;
  bool operator==(const DatabaseQueryCustom&) const = default;
};

PIVRA_CONFIG_UNION(DatabaseQuery, CommonDatabaseQuery, DatabaseQueryType, DatabaseQueryType, DatabaseQueryBuilder,
                   DatabaseQueryCustom);

struct SourceDatabaseAuthentication {
  std::string username;
  std::string password;
  std::vector<std::string> caCert;
  std::vector<std::string> caFile;
  Optional<std::string> clientCertFile;
  Optional<std::string> clientKeyFile;
  bool operator==(const SourceDatabaseAuthentication&) const = default;
};

struct SourceDatabaseCommon {
  Optional<int64_t> startFrom;
  int64_t limit = 0;
  DatabaseQuery query;
  bool operator==(const SourceDatabaseCommon&) const = default;
};

struct SourceMySQL {
  static constexpr std::string_view kType = "mysql";
  CommonSource common;
  SourceDatabaseAuthentication sourceDatabaseAuthentication;
  SourceDatabaseCommon sourceDatabaseCommon;
  std::string hostname;
  int64_t port = 0;
  std::string database;
  bool operator==(const SourceMySQL&) const = default;
};

struct SourcePostgres {
  static constexpr std::string_view kType = "postgres";
  CommonSource common;
  SourceDatabaseAuthentication sourceDatabaseAuthentication;
  SourceDatabaseCommon sourceDatabaseCommon;
  std::string hostname;
  int64_t port = 0;
  std::string database;
  bool operator==(const SourcePostgres&) const = default;
};

struct SourceSQLServer {
  static constexpr std::string_view kType = "mssql";
  CommonSource common;
  SourceDatabaseAuthentication sourceDatabaseAuthentication;
  SourceDatabaseCommon sourceDatabaseCommon;
  std::string hostname;
  int64_t port = 0;
  std::string database;
  bool operator==(const SourceSQLServer&) const = default;
};

struct SourceOracleServer {
  std::string hostname;
  int64_t port = 0;
  bool operator==(const SourceOracleServer&) const = default;
};

struct SourceOracle {
  static constexpr std::string_view kType = "oracle";
  CommonSource common;
  SourceDatabaseAuthentication sourceDatabaseAuthentication;
  SourceDatabaseCommon sourceDatabaseCommon;
  std::vector<SourceOracleServer> servers;
  std::string serviceName;
  std::string database;
  bool operator==(const SourceOracle&) const = default;
};

PIVRA_CONFIG_UNION(Source, CommonSource, SourceType, SourceType, SourceFile, SourceCmd, SourceSyslog, SourceSyslogTLS,
                   SourceJournald, SourceInternal, SourceMySQL, SourcePostgres, SourceSQLServer, SourceOracle);

// ---- Fleet management

struct CommonFleetManagement {
  bool operator==(const CommonFleetManagement&) const = default;
};

struct AutoEnrollment {
  std::string enrollmentToken;
  Optional<int64_t> ephemeralTimeoutHours;  // hours
  bool operator==(const AutoEnrollment&) const = default;
};

struct Label {
  std::string name;
  std::string value;
  bool operator==(const Label&) const = default;
};

struct FleetManagementFull {
  static constexpr std::string_view kType = "full";
  CommonFleetManagement common;
  std::string url;
  Proxy proxy;
  TLS tls;
  Optional<AutoEnrollment> autoEnrollment;
  std::vector<Label> labels;
  bool metricsCompression = false;
  bool operator==(const FleetManagementFull&) const = default;
};

struct FleetManagementLocalConfig {
  static constexpr std::string_view kType = "localConfig";
  CommonFleetManagement common;
  std::string url;
  Proxy proxy;
  TLS tls;
  Optional<AutoEnrollment> autoEnrollment;
  std::vector<Label> labels;
  bool metricsCompression = false;
  bool operator==(const FleetManagementLocalConfig&) const = default;
};

struct FleetManagementLegacy {
  static constexpr std::string_view kType = "legacy";
  CommonFleetManagement common;
  std::string url;
  Proxy proxy;
  TLS tls;
  std::string token;
  bool operator==(const FleetManagementLegacy&) const = default;
};

struct FleetManagementNone {
  static constexpr std::string_view kType = "none";
  CommonFleetManagement common;
  bool operator==(const FleetManagementNone&) const = default;
};

PIVRA_CONFIG_UNION(FleetManagement, CommonFleetManagement, FleetManagementMode, FleetManagementMode,
                   FleetManagementFull, FleetManagementLocalConfig, FleetManagementLegacy, FleetManagementNone);

// ---- Local status API

struct CommonLocalAPIListener {
  bool operator==(const CommonLocalAPIListener&) const = default;
};

struct LocalAPIListenerAuto {
  static constexpr std::string_view kType = "auto";
  CommonLocalAPIListener common;
  bool operator==(const LocalAPIListenerAuto&) const = default;
};

struct LocalAPIListenerUnix {
  static constexpr std::string_view kType = "unix";
  CommonLocalAPIListener common;
  std::string path;
  uint32_t perm = 0;  // as written; the listener applies only the 0777 bits
  bool operator==(const LocalAPIListenerUnix&) const = default;
};

struct LocalAPIListenerTCP {
  static constexpr std::string_view kType = "tcp";
  CommonLocalAPIListener common;
  std::string bind;
  bool operator==(const LocalAPIListenerTCP&) const = default;
};

PIVRA_CONFIG_UNION(LocalAPIListener, CommonLocalAPIListener, LocalAPIListenerType, LocalAPIListenerType,
                   LocalAPIListenerAuto, LocalAPIListenerUnix, LocalAPIListenerTCP);

#undef PIVRA_CONFIG_UNION

// ---- Top level

struct Settings {
  int64_t maxEventSize = 0;  // bytes
  int64_t maxBatchSize = 0;  // bytes
  bool operator==(const Settings&) const = default;
};

// The file's `flags` record.
struct Flags {
  bool allowInsecureHTTP = false;
  bool allowRemoteCMD = false;
  bool operator==(const Flags&) const = default;
};

struct LocalAPI {
  LocalAPIListener listener;
  bool enabled = false;
  bool operator==(const LocalAPI&) const = default;
};

// Read once at start.
struct StaticConfig {
  FleetManagement fleetManagement;
  Optional<LogLevel> logLevel;
  Optional<std::string> dataDirectory;
  Flags flags;
  std::map<std::string, bool> experimental;  // feature name to enabled
  LocalAPI api;
  bool operator==(const StaticConfig&) const = default;
};

// Replaceable at run time by a newer text.
struct PipelineConfig {
  std::map<std::string, Source> sources;
  std::map<std::string, Sink> sinks;
  Settings settings;
  bool operator==(const PipelineConfig&) const = default;
};

// Both halves' keys are top-level keys of the file.
struct Config {
  StaticConfig staticConfig;
  PipelineConfig pipelineConfig;
  bool operator==(const Config&) const = default;
};

// A union of records (Source, Sink, Queue, ...), as opposed to a record.
template <class T>
concept ConfigUnion = requires { typename T::common_type; };

// A named text type (LogLevel, QueueType, ...).
template <class T>
struct isConfigText : std::false_type {};
template <class Tag>
struct isConfigText<Text<Tag>> : std::true_type {};
template <class T>
concept ConfigText = isConfigText<T>::value;

// Every record and union, for what treats them all alike.
#define PIVRA_CONFIG_RECORDS(X)                                                                                      \
  X(TLS) X(CommonQueue) X(QueueMemory) X(QueueDisk) X(QueueNop) X(Queue) X(CommonSink) X(HTTPSink) X(SinkPivra)     \
  X(SinkTessary) X(SinkHec) X(SinkLoopback) X(Sink) X(CommonTransform) X(TransformRegexFilter)                       \
  X(TransformStaticFields) X(KubernetesKVFilter) X(KubernetesLabels) X(KubernetesAnnotations) X(KubernetesFields)    \
  X(TransformKubernetes) X(Transform) X(CommonSource) X(SourceFile) X(SourceCmd) X(CommonSourceSyslogUDPJoining)     \
  X(SourceSyslogUDPJoiningCiscoISE) X(SourceSyslogUDPJoining) X(SourceSyslog)                                        \
  X(CommonSourceSyslogTLSClientAuthentication) X(SourceSyslogTLSClientAuthenticationNone)                            \
  X(SourceSyslogTLSClientAuthenticationCA) X(SourceSyslogTLSClientAuthenticationFingerprint)                         \
  X(SourceSyslogTLSClientAuthentication) X(ServerTLS) X(SourceSyslogTLS) X(SourceJournald) X(SourceInternal)         \
  X(CommonDatabaseQuery) X(DatabaseQueryBuilder) X(DatabaseQueryCustom) X(DatabaseQuery)                             \
  X(SourceDatabaseAuthentication) X(SourceDatabaseCommon) X(SourceMySQL) X(SourcePostgres) X(SourceSQLServer)        \
  X(SourceOracleServer) X(SourceOracle) X(Source) X(CommonFleetManagement) X(AutoEnrollment) X(Label)                \
  X(FleetManagementFull) X(FleetManagementLocalConfig) X(FleetManagementLegacy) X(FleetManagementNone)               \
  X(FleetManagement) X(CommonLocalAPIListener) X(LocalAPIListenerAuto) X(LocalAPIListenerUnix)                       \
  X(LocalAPIListenerTCP) X(LocalAPIListener) X(Settings) X(Flags) X(LocalAPI) X(StaticConfig) X(PipelineConfig)      \
  X(Config)

// The text forms an Optional prints a record or union in (record_text.cpp):
// the plain form "{v1 v2 ...}" and the literal form
// "config::Name{field:literal, ...}"; a union prints the member it holds,
// "<nil>" when empty. Found through argument-dependent lookup.
#define PIVRA_CONFIG_DECLARE_TEXT(R)                \
  void AppendPlainText(std::string& out, const R& v); \
  void AppendLiteralText(std::string& out, const R& v);
PIVRA_CONFIG_RECORDS(PIVRA_CONFIG_DECLARE_TEXT)
#undef PIVRA_CONFIG_DECLARE_TEXT

}  // namespace pivra::config

// A named text type prints under its own name ("config::LogLevel"), not as
// the template it is made from.
template <class Tag>
struct pivra::optional::TypeNameOf<pivra::config::Text<Tag>> {
  static std::string Get() {
    // "config::Text<pivra::config::LogLevelTag>" -> "config::LogLevel"
    std::string name = DemangledName<pivra::config::Text<Tag>>();
    const size_t open = name.find('<');
    const size_t close = name.rfind('>');
    if (open == std::string::npos || close == std::string::npos || close < open) return name;
    std::string inner = name.substr(open + 1, close - open - 1);
    if (inner.starts_with(kOwnNamespace)) inner.erase(0, kOwnNamespace.size());
    if (inner.ends_with("Tag")) inner.resize(inner.size() - 3);
    return inner;
  }
};

template <class Tag>
struct fmt::formatter<pivra::config::Text<Tag>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const pivra::config::Text<Tag>& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view(t.value), ctx);
  }
};
