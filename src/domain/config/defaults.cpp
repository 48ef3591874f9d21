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

YAMLValue Literal(std::string s) { return YAMLValue::String(std::move(s)); }
YAMLValue Int(int64_t v) { return YAMLValue::Int(v); }
YAMLValue Bool(bool v) { return YAMLValue::Bool(v); }
YAMLValue EmptyList() { return YAMLValue::List({}); }
YAMLValue EmptyMap() { return YAMLValue::Map({}); }
// The mapping of one pair that names a union's member.
YAMLValue Pick(std::string key, std::string value) {
  std::vector<MappingItem> items;
  items.push_back(MappingItem{Literal(std::move(key)), Literal(std::move(value))});
  return YAMLValue::Map(std::move(items));
}

// The value `reader` reads from the literal, at the empty path.
template <class R>
auto Read(R reader, const YAMLValue& literal) {
  return MustUnmarshal(reader(literal, Path()));
}

using BoolMap = std::map<std::string, bool>;
using SinkMap = std::map<std::string, Sink>;

}  // namespace

// Each default is computed once, on first use; the readers of a record's keys
// ask for their own defaults, so dependencies resolve in order.
#define PIVRA_DEFAULT(Type, Name, reader, literal)   \
  Type Name() {                                      \
    static const auto value = Read(reader, literal); \
    return value;                                    \
  }

PIVRA_DEFAULT(const FleetManagement&, DefaultFleetManagement, UnmarshalFleetManagement, Pick("mode", "none"))
PIVRA_DEFAULT(const Flags&, DefaultFlags, UnmarshalFlags, EmptyMap())
PIVRA_DEFAULT(const BoolMap&, DefaultExperimental, UnmarshalExperimental, EmptyMap())
PIVRA_DEFAULT(const LocalAPI&, DefaultLocalAPI, UnmarshalLocalAPI, EmptyMap())
PIVRA_DEFAULT(const LocalAPIListener&, DefaultLocalAPIListener, UnmarshalLocalAPIListener, Pick("type", "auto"))
PIVRA_DEFAULT(bool, DefaultLocalAPIEnabled, UnmarshalLocalAPIEnabled, Bool(true))
PIVRA_DEFAULT(uint32_t, DefaultLocalAPIListenerUnixPerm, UnmarshalLocalAPIListenerUnixPerm, Int(0660))
PIVRA_DEFAULT(const Settings&, DefaultSettings, UnmarshalSettings, EmptyMap())
PIVRA_DEFAULT(int64_t, DefaultMaxEventSize, UnmarshalMaxEventSize, Int(1048576))
PIVRA_DEFAULT(int64_t, DefaultMaxBatchSize, UnmarshalMaxBatchSize, Int(16777216))
PIVRA_DEFAULT(const Proxy&, DefaultProxy, UnmarshalProxy, Literal("auto"))
PIVRA_DEFAULT(const TLS&, DefaultTLS, UnmarshalTLS, EmptyMap())
PIVRA_DEFAULT(const std::vector<std::string>&, DefaultTLSCACerts, UnmarshalTLSCACerts, EmptyList())
PIVRA_DEFAULT(const std::vector<std::string>&, DefaultTLSCAFiles, UnmarshalTLSCAFiles, EmptyList())
PIVRA_DEFAULT(const std::vector<Label>&, DefaultLabels, UnmarshalLabels, EmptyList())
PIVRA_DEFAULT(bool, DefaultFleetMetricsCompression, UnmarshalFleetMetricsCompression, Bool(true))

PIVRA_DEFAULT(const SinkMap&, DefaultSinks, UnmarshalSinks, EmptyMap())
PIVRA_DEFAULT(const Queue&, DefaultQueue, UnmarshalQueue, Pick("type", "memory"))
PIVRA_DEFAULT(int64_t, DefaultSinkWorkers, UnmarshalSinkWorkers, Int(4))
PIVRA_DEFAULT(const SinkPivraCompression&, DefaultSinkPivraCompression, UnmarshalSinkPivraCompression, Literal("auto"))
PIVRA_DEFAULT(SinkPivraCompressionLevel, DefaultSinkPivraCompressionLevel, UnmarshalSinkPivraCompressionLevel, Int(0))
PIVRA_DEFAULT(const QueueFullAction&, DefaultQueueFullAction, UnmarshalQueueFullAction, Literal("pause"))
PIVRA_DEFAULT(int64_t, DefaultMemoryFlushTimeOutInMillisecond, UnmarshalMemoryFlushTimeOutInMillisecond, Int(1000))
PIVRA_DEFAULT(int64_t, DefaultMemoryMaxLimitInMB, UnmarshalMemoryMaxLimitInMB, Int(1024))

PIVRA_DEFAULT(const std::string&, DefaultKubernetesPrefix, UnmarshalKubernetesFieldsPrefix, Literal("kubernetes."))
PIVRA_DEFAULT(const KubernetesLabels&, DefaultKubernetesLabels, UnmarshalKubernetesLabels, EmptyMap())
PIVRA_DEFAULT(const KubernetesAnnotations&, DefaultKubernetesAnnotations, UnmarshalKubernetesAnnotations, EmptyMap())
PIVRA_DEFAULT(const std::string&, DefaultKubernetesLabelsPrefix, UnmarshalKubernetesLabelsPrefix, Literal("labels."))
PIVRA_DEFAULT(const std::string&, DefaultKubernetesAnnotationsPrefix, UnmarshalKubernetesAnnotationsPrefix,
              Literal("annotations."))
PIVRA_DEFAULT(const KubernetesFields&, DefaultKubernetesFields, UnmarshalKubernetesFields, EmptyMap())

#undef PIVRA_DEFAULT

const KubernetesFields& DefaultKubernetesFieldNames() {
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

void InitDefaults() {
  DefaultFleetManagement();
  DefaultFlags();
  DefaultExperimental();
  DefaultLocalAPI();
  DefaultLocalAPIListener();
  DefaultLocalAPIEnabled();
  DefaultLocalAPIListenerUnixPerm();
  DefaultSettings();
  DefaultMaxEventSize();
  DefaultMaxBatchSize();
  DefaultProxy();
  DefaultTLS();
  DefaultTLSCACerts();
  DefaultTLSCAFiles();
  DefaultLabels();
  DefaultFleetMetricsCompression();
  DefaultSinks();
  DefaultQueue();
  DefaultSinkWorkers();
  DefaultSinkPivraCompression();
  DefaultSinkPivraCompressionLevel();
  DefaultQueueFullAction();
  DefaultMemoryFlushTimeOutInMillisecond();
  DefaultMemoryMaxLimitInMB();
  DefaultKubernetesPrefix();
  DefaultKubernetesLabels();
  DefaultKubernetesAnnotations();
  DefaultKubernetesLabelsPrefix();
  DefaultKubernetesAnnotationsPrefix();
  DefaultKubernetesFields();
  DefaultKubernetesFieldNames();
  InitSourceDefaults();
}

}  // namespace pivra::config
