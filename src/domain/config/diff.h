// The difference of two pipeline configurations: the running one and the one
// about to be applied. The rolling pipelines controller replaces its whole
// generation of pipelines when, and only when, Changed() of the difference is
// true; it reads nothing else, so sources and sinks are compared as whole
// records (their defaulted ==, which covers every field) and reported by name.
//
// Comparison is exact: texts byte for byte, lists by position (the same
// elements in another order differ, an appended element differs), an absent
// optional key never equals a present one, even one that is empty or equal to
// what applies in its absence (`transforms: []` differs from no `transforms`).
// Mappings are compared by key, whatever their order in the file. A source or
// sink that was renamed is one name removed and one added. A sink written with
// type "quorvane" is read as the pivra sink, so changing between the two type
// texts alone is no change.
//
// Thread-safety: a pure function over two values it only reads.
#pragma once

#include <string>
#include <vector>

#include "domain/config/records.h"

namespace pivra::config {

// A mapping of names compared by key. Each list is in key order.
struct DictDiff {
  std::vector<std::string> added;    // names only in the new mapping
  std::vector<std::string> removed;  // names only in the old mapping
  std::vector<std::string> changed;  // names in both whose records differ
  bool Changed() const;
};

struct SettingsDiff {
  bool maxEventSize = false;
  bool maxBatchSize = false;
  bool Changed() const;
};

struct PipelineConfigDiff {
  DictDiff sources;
  DictDiff sinks;
  SettingsDiff settings;
  bool Changed() const;
};

// The running configuration first, the new one second: that order decides
// which names are `added` and which `removed`.
PipelineConfigDiff DiffPipelineConfig(const PipelineConfig& old_config, const PipelineConfig& new_config);

}  // namespace pivra::config
