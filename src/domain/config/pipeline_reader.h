// Readers of whole configuration texts, after the YAML reader decoded them:
// a configuration file (UnmarshalConfig) and a pipeline text delivered by
// fleet management (UnmarshalPipelineConfig), both read at the empty path so
// problems carry the same paths in either.
//
// UnmarshalConfig reads the static keys in order; the pipeline keys only when
// fleet management does not deliver the pipelines (mode "full"), in which
// case they are "invalid field" and the pipeline half stays empty (settings
// zero). Keys nobody reads come last as "invalid field".
//
// Thread-safety: pure functions over read-only defaults; any number may run
// at once after InitDefaults (defaults.h).
#pragma once

#include "domain/config/reader.h"
#include "domain/config/records.h"

namespace pivra::config {

Result<Config> UnmarshalConfig(const YAMLValue& v, const Path& path);
Result<PipelineConfig> UnmarshalPipelineConfig(const YAMLValue& v, const Path& path);

}  // namespace pivra::config
