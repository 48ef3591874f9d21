// What the run step needs of the configured fleet-management mode: the
// configuration-text runner, the sender of the older metric formats, the
// fleet URL and the hand-over of the pipeline report provider.
//
//   mode         runner                           older-format sender
//   full         the fleet control loop           the control loop's (access token)
//   localConfig  control loop beside the loader   the control loop's (access token)
//   legacy       the local file loader            NewMetrics (the ingest token)
//   none         the local file loader            none
//
// Thread-safety: NewManagement and CreateReportsCollector belong to
// start-up; the parts then go to the run step's tasks.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/config_loop.h"
#include "domain/config/records.h"
#include "fleet/construction.h"
#include "fleet/management.h"
#include "fleet/older_metrics.h"
#include "httpclient/options.h"
#include "pivralog/logger.h"
#include "rt/signals.h"

namespace pivra::agent {

struct ModeManagement {
  // The configuration-text runner; points into this record or at the loader.
  fleet::ConfigStringRunnable* configStringRunnable = nullptr;
  // Absent in mode "none".
  std::unique_ptr<fleet::Metrics> metrics;
  std::optional<std::string> fleetURL;
  // Does nothing in modes "legacy" and "none".
  std::function<void(fleet::PipelineReportProvider&)> createReportsCollector;

  std::unique_ptr<fleet::Management> full;
  std::unique_ptr<fleet::ManagementWithLocalConfig> localConfig;
};

// The parts of the file's mode. The control loop takes SIGHUP from `hub`.
// A constructor's error is returned as it is.
std::expected<ModeManagement, Error> NewManagement(LocalFileLoader& loader,
                                                   const std::vector<xhttp::HTTPClientOption>& options,
                                                   const config::StaticConfig& sc, rt::SignalHub* hub,
                                                   const pivralog::Logger& logger);

}  // namespace pivra::agent
