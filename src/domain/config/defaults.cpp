/*
 * Turns literals, built in code as the values a parsed file would give, into typed defaults by
 * running each through the reader of its key. One table is expanded twice: first into an accessor
 * per row, which keeps its value in a function-local static, then into the calls InitDefaults
 * makes. A reader may call other accessors while its own default is being computed, so these
 * dependencies must never form a cycle: entering the initialization of the same static again is
 * undefined behaviour. The Kubernetes field names and the source defaults stand outside the table
 * and are reached by separate calls.
 */
#include "domain/config/defaults.h"

#include "domain/config/settings_readers.h"
#include "domain/config/sink_readers.h"
#include "domain/config/source_defaults.h"
#include "domain/config/transform_readers.h"

// GCC 12 cannot follow the variant index through the inlined move of a union
// read here and warns of fields of a member that was never built.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace pivra::config {
namespace {

// The text becomes a string value as it stands, with no YAML parsing: Literal("4") would be a
// string and not the number 4, so numbers and booleans go through Int and Bool.
YAMLValue Literal(std::string s) { return YAMLValue::String(std::move(s)); }
// Takes the number C++ has already worked out: the table's 0660 is an octal literal, so the reader
// receives 6*64 + 6*8 = 432.
YAMLValue Int(int64_t v) { return YAMLValue::Int(v); }
YAMLValue Bool(bool v) { return YAMLValue::Bool(v); }
YAMLValue EmptyList() { return YAMLValue::List({}); }
// For a record this means that every key is absent, so its reader fills in the keys' own defaults;
// for a plain map it is just a map without entries.
YAMLValue EmptyMap() { return YAMLValue::Map({}); }
// The mapping of one pair that names a union's member.
YAMLValue Pick(std::string key, std::string value) {
  // Pick("type", "memory") gives the mapping {type: memory}, the same shape a user writes to
  // choose a member without setting any of its other keys.
  std::vector<MappingItem> items;
  items.push_back(MappingItem{Literal(std::move(key)), Literal(std::move(value))});
  return YAMLValue::Map(std::move(items));
}

// The value `reader` reads from the literal, at the empty path.
template <class R>
auto Read(R reader, const YAMLValue& literal) {
  // A literal has no place in a user's file, hence the empty path. MustUnmarshal unwraps the
  // result, so callers get the bare value and never see a list of problems.
  return MustUnmarshal(reader(literal, Path()));
}

using BoolMap = std::map<std::string, bool>;
using SinkMap = std::map<std::string, Sink>;

}  // namespace

// Every default, as (type, accessor, the key's reader, the literal). Each is
// computed once, on first use; the readers of a record's keys ask for their
// own defaults, so dependencies resolve in order. InitDefaults walks the same
// table, so no default is left to be computed at its first use.
#define PIVRA_DEFAULTS(X)                                                                                             \
  X(const FleetManagement&, DefaultFleetManagement, UnmarshalFleetManagement, Pick("mode", "none"))                  \
  X(const std::string&, DefaultFleetManagementMode, UnmarshalFleetManagementMode, Literal("legacy"))                 \
  X(const Flags&, DefaultFlags, UnmarshalFlags, EmptyMap())                                                          \
  X(bool, DefaultFlagAllowInsecureHTTP, UnmarshalFlagAllowInsecureHTTP, Bool(false))                                 \
  X(bool, DefaultFlagAllowRemoteCMD, UnmarshalFlagAllowRemoteCMD, Bool(false))                                       \
  X(const BoolMap&, DefaultExperimental, UnmarshalExperimental, EmptyMap())                                          \
  X(const LocalAPI&, DefaultLocalAPI, UnmarshalLocalAPI, EmptyMap())                                                 \
  X(const LocalAPIListener&, DefaultLocalAPIListener, UnmarshalLocalAPIListener, Pick("type", "auto"))               \
  X(bool, DefaultLocalAPIEnabled, UnmarshalLocalAPIEnabled, Bool(true))                                              \
  X(uint32_t, DefaultLocalAPIListenerUnixPerm, UnmarshalLocalAPIListenerUnixPerm, Int(0660))                         \
  X(const Settings&, DefaultSettings, UnmarshalSettings, EmptyMap())                                                 \
  X(int64_t, DefaultMaxEventSize, UnmarshalMaxEventSize, Int(1048576))                                               \
  X(int64_t, DefaultMaxBatchSize, UnmarshalMaxBatchSize, Int(16777216))                                              \
  X(const Proxy&, DefaultProxy, UnmarshalProxy, Literal("auto"))                                                     \
  X(const TLS&, DefaultTLS, UnmarshalTLS, EmptyMap())                                                                \
  X(const std::vector<std::string>&, DefaultTLSCACerts, UnmarshalTLSCACerts, EmptyList())                            \
  X(const std::vector<std::string>&, DefaultTLSCAFiles, UnmarshalTLSCAFiles, EmptyList())                            \
  X(const std::vector<Label>&, DefaultLabels, UnmarshalLabels, EmptyList())                                          \
  X(bool, DefaultFleetMetricsCompression, UnmarshalFleetMetricsCompression, Bool(true))                              \
  X(const SinkMap&, DefaultSinks, UnmarshalSinks, EmptyMap())                                                        \
  X(const Queue&, DefaultQueue, UnmarshalQueue, Pick("type", "memory"))                                              \
  X(int64_t, DefaultSinkWorkers, UnmarshalSinkWorkers, Int(4))                                                       \
  X(const SinkPivraCompression&, DefaultSinkPivraCompression, UnmarshalSinkPivraCompression, Literal("auto"))        \
  X(SinkPivraCompressionLevel, DefaultSinkPivraCompressionLevel, UnmarshalSinkPivraCompressionLevel, Int(0))         \
  X(const QueueFullAction&, DefaultQueueFullAction, UnmarshalQueueFullAction, Literal("pause"))                      \
  X(int64_t, DefaultMemoryFlushTimeOutInMillisecond, UnmarshalMemoryFlushTimeOutInMillisecond, Int(1000))            \
  X(int64_t, DefaultMemoryMaxLimitInMB, UnmarshalMemoryMaxLimitInMB, Int(1024))                                      \
  X(const std::string&, DefaultKubernetesPrefix, UnmarshalKubernetesFieldsPrefix, Literal("kubernetes."))            \
  X(const KubernetesLabels&, DefaultKubernetesLabels, UnmarshalKubernetesLabels, EmptyMap())                         \
  X(const KubernetesAnnotations&, DefaultKubernetesAnnotations, UnmarshalKubernetesAnnotations, EmptyMap())          \
  X(const std::string&, DefaultKubernetesLabelsPrefix, UnmarshalKubernetesLabelsPrefix, Literal("labels."))          \
  X(const std::string&, DefaultKubernetesAnnotationsPrefix, UnmarshalKubernetesAnnotationsPrefix,                    \
    Literal("annotations."))                                                                                         \
  X(const KubernetesFields&, DefaultKubernetesFields, UnmarshalKubernetesFields, EmptyMap())

// The language runs the static's initializer once, even when several threads arrive together. A
// row with a reference type returns that static itself, valid for the life of the process; a
// scalar row returns a copy. A reference row must name exactly the type its reader yields, since a
// reference to a converted value would bind to a temporary and dangle. Map types go by an alias
// because the comma in std::map<std::string, bool> would split it into two macro arguments.
#define PIVRA_DEFINE_DEFAULT(Type, Name, reader, literal) \
  Type Name() {                                           \
    static const auto value = Read(reader, literal);      \
    return value;                                         \
  }
// A new row gets its definition here and its call in InitDefaults together, but its declaration in
// the header is written by hand and must have the same return type. The order of rows does not
// matter to the accessors, as each computes what it needs on demand.
PIVRA_DEFAULTS(PIVRA_DEFINE_DEFAULT)
#undef PIVRA_DEFINE_DEFAULT

const KubernetesFields& DefaultKubernetesFieldNames() {
  // Each name is read by the reader of its own key, so it passes the same checks as a name from a
  // user's file. Designated initializers must follow the order in which KubernetesFields declares
  // its members, so a new field goes in at its declared place.
  static const KubernetesFields names{
      .prefix = Read(UnmarshalKubernetesFieldsPrefix, Literal("")),
      .image = Read(UnmarshalKubernetesFieldsImage, Literal("image")),
      .imageHash = Read(UnmarshalKubernetesFieldsImageHash, Literal("image_hash")),
      .containerName = Read(UnmarshalKubernetesFieldsContainerName, Literal("container_name")),
      .containerID = Read(UnmarshalKubernetesFieldsContainerID, Literal("container_id")),
      .nodeName = Read(UnmarshalKubernetesFieldsNodeName, Literal("node_name")),
      .namespace_ = Read(UnmarshalKubernetesFieldsNamespace, Literal("namespace")),
      .podName = Read(UnmarshalKubernetesFieldsPodName, Literal("pod_name")),
      .podID = Read(UnmarshalKubernetesFieldsPodID, Literal("pod_id")),
  };
  return names;
}

// The results are dropped: each call is made only so that the static inside the accessor gets
// built, or the process stops, while the program is still starting.
void InitDefaults() {
#define PIVRA_COMPUTE_DEFAULT(Type, Name, reader, literal) Name();
  // Covers the rows of the table only. A default defined outside it needs a call of its own, like
  // the two that follow, or it would first be computed on whichever thread happens to ask.
  PIVRA_DEFAULTS(PIVRA_COMPUTE_DEFAULT)
#undef PIVRA_COMPUTE_DEFAULT
  DefaultKubernetesFieldNames();
  InitSourceDefaults();
}

#undef PIVRA_DEFAULTS

}  // namespace pivra::config
