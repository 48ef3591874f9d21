// How the metric senders read the state of the pipelines: the pipeline
// report provider (the rolling pipelines controller). What the agent says
// about itself is telemetry's (telemetry/metrics_provider.h).
//
// Thread-safety: the records are plain values; implementations of the
// interface may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "domain/pipeline_state.h"
#include "rt/context.h"

namespace pivra::fleet {

// One pipeline error of a source.
struct LogSourceError {
  std::string identifier;  // the source stream the failed pipeline served
  std::string error;

  const std::string& Identifier() const { return identifier; }
  const std::string& Error() const { return error; }
  friend bool operator==(const LogSourceError&, const LogSourceError&) = default;
};

// One source's report.
struct LogSource {
  std::string name;
  std::string typ;       // the source's type key
  std::string token;     // the sink's token when it sends to the fleet URL, else ""
  std::string sinkType;  // the type key of the source's sink
  std::string parser;    // "" when unset
  domain::PipelinePublished published;  // since the previous report
  std::vector<LogSourceError> errors;   // since the previous report

  const std::vector<LogSourceError>& Errors() const { return errors; }
  const std::string& Name() const { return name; }
  const std::string& Parser() const { return parser; }
  const domain::PipelinePublished& Published() const { return published; }
  const std::string& SinkType() const { return sinkType; }
  const std::string& Token() const { return token; }
  const std::string& Type() const { return typ; }
};

// The fleet-management error texts of the moment.
using ErrorTextFunc = std::function<std::vector<std::string>()>;

struct ProcessedReport {
  std::vector<LogSource> sources;  // sorted by name, bytewise
  std::vector<diagnostics::Problem> problems;
};

class PipelineReportProvider {
 public:
  virtual ~PipelineReportProvider() = default;
  // The current sources with what they published since the previous call,
  // and the problems found since then.
  virtual ProcessedReport ProcessReport(const rt::Context& ctx) = 0;
};

}  // namespace pivra::fleet
