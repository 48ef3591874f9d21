// The pipeline report: what the pipeline controller tells the agent (and,
// through it, fleet management) about its pipelines.
//
// Published holds, per source name, everything that source's pipelines have
// published since the controller started; the counts never decrease. Errors
// are the pipelines that failed since the previous report; Problems are the
// agent's current diagnostics.
//
// Thread-safety: plain values.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "domain/pipeline_state.h"

namespace pivra::domain {

struct PipelineError {
  std::string SourceName;
  std::string SourceIdentifier;
  std::string Error;  // the text of the error the source ended with

  friend bool operator==(const PipelineError&, const PipelineError&) = default;
};

struct PipelineReport {
  std::map<std::string, PipelinePublished> Published;
  std::vector<PipelineError> Errors;
  std::vector<diagnostics::Problem> Problems;
};

}  // namespace pivra::domain
