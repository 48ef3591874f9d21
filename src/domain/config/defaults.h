// Built-in defaults of the keys of the agent settings, sinks, queues and
// transforms. Each is written as a user would write it in the file and turned
// into its value by the key's own reader, once; a literal its reader refuses
// stops the process (MustUnmarshal). Readers use these for absent keys.
//
// Each accessor computes its value on first use and keeps it for the life of
// the process. InitDefaults computes every one of them, the source keys'
// included (source_defaults.h); the program calls it once at start, before
// the command line is parsed, so a literal its reader refuses stops the
// process there, with the message of MustUnmarshal, and never later on
// another thread. Calling it again recomputes nothing.
//
// Thread-safety: call InitDefaults before other threads run; afterwards any
// thread may call the accessors.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "domain/config/records.h"

namespace pivra::config {

void InitDefaults();

// Agent settings.
const FleetManagement& DefaultFleetManagement();           // {mode: none}
// The mode of a `fleetManagement` mapping without `mode`, its older form.
const std::string& DefaultFleetManagementMode();           // "legacy"
const Flags& DefaultFlags();                               // {}
bool DefaultFlagAllowInsecureHTTP();                       // false
bool DefaultFlagAllowRemoteCMD();                          // false
const std::map<std::string, bool>& DefaultExperimental();  // {}
const LocalAPI& DefaultLocalAPI();                         // {}
const LocalAPIListener& DefaultLocalAPIListener();         // {type: auto}
bool DefaultLocalAPIEnabled();                             // true
uint32_t DefaultLocalAPIListenerUnixPerm();                // 432
const Settings& DefaultSettings();                         // {}
int64_t DefaultMaxEventSize();                             // 1048576
int64_t DefaultMaxBatchSize();                             // 16777216
const Proxy& DefaultProxy();                               // "auto"
const TLS& DefaultTLS();                                   // {}
const std::vector<std::string>& DefaultTLSCACerts();       // []
const std::vector<std::string>& DefaultTLSCAFiles();       // []
const std::vector<Label>& DefaultLabels();                 // []
bool DefaultFleetMetricsCompression();                     // true

// Sinks and queues.
const std::map<std::string, Sink>& DefaultSinks();             // {}
const Queue& DefaultQueue();                                   // {type: memory}
int64_t DefaultSinkWorkers();                                  // 4
const SinkPivraCompression& DefaultSinkPivraCompression();     // "auto"
SinkPivraCompressionLevel DefaultSinkPivraCompressionLevel();  // 0
const QueueFullAction& DefaultQueueFullAction();               // "pause"
int64_t DefaultMemoryFlushTimeOutInMillisecond();              // 1000
int64_t DefaultMemoryMaxLimitInMB();                           // 1024

// Transforms.
const std::string& DefaultKubernetesPrefix();                 // "kubernetes."
const KubernetesLabels& DefaultKubernetesLabels();            // {}
const KubernetesAnnotations& DefaultKubernetesAnnotations();  // {}
const std::string& DefaultKubernetesLabelsPrefix();           // "labels."
const std::string& DefaultKubernetesAnnotationsPrefix();      // "annotations."
const KubernetesFields& DefaultKubernetesFields();            // {}
// The default of each key of the Kubernetes `fields` record: "" for
// "prefix", the key's own text for the eight names.
const KubernetesFields& DefaultKubernetesFieldNames();

}  // namespace pivra::config
