// The report collector of the newest metric format: the sources report and
// the problems report of the running pipelines, produced only while the
// server's "reportMetrics" feature is enabled, and only when they carry news
// (first collection, changed content, or an hour since the last one sent).
// Once the problems are gone, one empty problems report says so.
//
// Thread-safety: Collect belongs to the collection task alone; the provider,
// the error-text function and the feature are safe to read from it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fleet/reports.h"
#include "telemetry/collector.h"
#include "telemetry/metric_events.h"
#include "telemetry/server_feature.h"

namespace pivra::fleet {

class ReportCollector final : public telemetry::Collector {
 public:
  // provider must outlive every Collect call; managementErrors may be empty
  // (no fleet-management errors then).
  ReportCollector(ErrorTextFunc managementErrors, PipelineReportProvider& provider,
                  std::shared_ptr<const telemetry::ServerFeature> reportMetrics);

  // The problems report first, then the sources report, each when due. Never
  // fails; asks the provider nothing while the feature is not enabled.
  std::expected<telemetry::MetricEvents, Error> Collect(const rt::Context& ctx, rt::Time now) override;

 private:
  std::shared_ptr<telemetry::ProblemsReportEvent> problemsReport(std::vector<telemetry::Problems> problems,
                                                                 rt::Time now);
  std::shared_ptr<telemetry::SourcesEvent> logSourcesReport(const std::vector<LogSource>& sources, rt::Time now);

  const ErrorTextFunc managementErrors_;
  PipelineReportProvider& reportProvider_;
  const std::shared_ptr<const telemetry::ServerFeature> reportMetrics_;
  std::optional<rt::Time> lastSendProblems_;  // unset before the first report
  std::vector<telemetry::Problems> lastProblems_;
  bool hasProblems_ = false;  // the last problems report sent was non-empty
  std::optional<rt::Time> lastSendSources_;
  std::vector<telemetry::Sources> lastSources_;
};

std::shared_ptr<ReportCollector> NewReportsCollector(ErrorTextFunc managementErrors, PipelineReportProvider& provider,
                                                     std::shared_ptr<const telemetry::ServerFeature> reportMetrics);

}  // namespace pivra::fleet
