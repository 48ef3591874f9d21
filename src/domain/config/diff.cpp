#include "domain/config/diff.h"

#include <map>

namespace pivra::config {
namespace {

template <class V>
DictDiff DiffDict(const std::map<std::string, V>& old_map, const std::map<std::string, V>& new_map) {
  DictDiff d;
  for (const auto& [name, old_value] : old_map) {
    auto it = new_map.find(name);
    if (it == new_map.end()) {
      d.removed.push_back(name);
    } else if (!(it->second == old_value)) {
      d.changed.push_back(name);
    }
  }
  for (const auto& [name, new_value] : new_map) {
    if (!old_map.contains(name)) d.added.push_back(name);
  }
  return d;
}

}  // namespace

bool DictDiff::Changed() const { return !added.empty() || !removed.empty() || !changed.empty(); }

bool SettingsDiff::Changed() const { return maxEventSize || maxBatchSize; }

bool PipelineConfigDiff::Changed() const { return sources.Changed() || sinks.Changed() || settings.Changed(); }

PipelineConfigDiff DiffPipelineConfig(const PipelineConfig& old_config, const PipelineConfig& new_config) {
  return PipelineConfigDiff{
      .sources = DiffDict(old_config.sources, new_config.sources),
      .sinks = DiffDict(old_config.sinks, new_config.sinks),
      .settings = SettingsDiff{.maxEventSize = old_config.settings.maxEventSize != new_config.settings.maxEventSize,
                               .maxBatchSize = old_config.settings.maxBatchSize != new_config.settings.maxBatchSize},
  };
}

}  // namespace pivra::config
