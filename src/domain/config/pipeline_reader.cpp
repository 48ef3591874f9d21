#include "domain/config/pipeline_reader.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "domain/config/defaults.h"
#include "domain/config/settings_readers.h"
#include "domain/config/sink_readers.h"
#include "domain/config/source_defaults.h"
#include "domain/config/source_readers.h"
#include "domain/config/unmarshal.h"

namespace pivra::config {

namespace {

// The three pipeline keys, shared by a file and a delivered text.
void unmarshalPipelineKeys(UnmarshalMapState& state, PipelineConfig& r) {
  state.Unmarshal(UnmarshalDefaultKey("sources", r.sources, UnmarshalSources, SourceRecordDefaultValues().sources),
                  UnmarshalDefaultKey("sinks", r.sinks, UnmarshalSinks, DefaultSinks()),
                  UnmarshalDefaultKey("settings", r.settings, UnmarshalSettings, DefaultSettings()));
}

}  // namespace

Result<Config> UnmarshalConfig(const YAMLValue& v, const Path& path) {
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) {
    Config r;
    StaticConfig& s = r.staticConfig;
    UnmarshalMapState state = UnmarshalMap(items, path);
    state.Unmarshal(UnmarshalDefaultKey("fleetManagement", s.fleetManagement, UnmarshalFleetManagement,
                                        DefaultFleetManagement()),
                    UnmarshalOptionalKey("logLevel", s.logLevel, UnmarshalLogLevel),
                    UnmarshalOptionalKey("dataDirectory", s.dataDirectory, UnmarshalDataDirectory),
                    UnmarshalDefaultKey("flags", s.flags, UnmarshalFlags, DefaultFlags()),
                    UnmarshalDefaultKey("experimental", s.experimental, UnmarshalExperimental, DefaultExperimental()),
                    UnmarshalDefaultKey("api", s.api, UnmarshalLocalAPI, DefaultLocalAPI()));
    // In mode "full" the pipelines come from fleet management; their keys
    // here are left unread and so reported. A refused mode leaves the union
    // empty, not "full", so the pipeline keys are still read and checked.
    if (!s.fleetManagement.Is<FleetManagementFull>()) unmarshalPipelineKeys(state, r.pipelineConfig);
    return Result<Config>{std::move(r), state.Finalize()};
  })(v, path);
}

Result<PipelineConfig> UnmarshalPipelineConfig(const YAMLValue& v, const Path& path) {
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) {
    PipelineConfig r;
    UnmarshalMapState state = UnmarshalMap(items, path);
    unmarshalPipelineKeys(state, r);
    return Result<PipelineConfig>{std::move(r), state.Finalize()};
  })(v, path);
}

}  // namespace pivra::config
