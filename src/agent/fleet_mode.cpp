/*
 * Builds the parts for the configured fleet-management mode, starting from defaults that suit a
 * mode without a control loop and overwriting them in the branch whose record the config holds. A
 * failed constructor ends the call with its error, so no half-filled result gets out. The loader
 * must outlive a result whose runner still points at it.
 */
#include "agent/fleet_mode.h"

#include "fleet/metrics_adapter.h"

namespace pivra::agent {

std::expected<ModeManagement, Error> NewManagement(LocalFileLoader& loader,
                                                   const std::vector<xhttp::HTTPClientOption>& options,
                                                   const config::StaticConfig& sc, rt::SignalHub* hub,
                                                   const pivralog::Logger& logger) {
  ModeManagement m;
  m.configStringRunnable = &loader;
  // Keeps the callback callable in each mode; calling an empty std::function would throw
  // std::bad_function_call.
  m.createReportsCollector = [](fleet::PipelineReportProvider&) {};
  const std::string dataDirectory = sc.dataDirectory.OrZero();
  const bool allowRemoteCMD = sc.flags.allowRemoteCMD;
  const auto& fm = sc.fleetManagement;

  if (const auto* full = fm.If<config::FleetManagementFull>()) {
    auto mgmt = fleet::NewManagementFull(dataDirectory, allowRemoteCMD, options, *full, logger);
    if (!mgmt) return std::unexpected(mgmt.error());
    m.full = std::move(*mgmt);
    m.full->SetSignalHub(hub);
    m.configStringRunnable = m.full.get();
    m.metrics = fleet::NewOlderMetrics(*m.full);
    m.fleetURL = full->url;
    // Captures the heap object's address, not m, so it survives moving the record but not
    // destroying it.
    m.createReportsCollector = [f = m.full.get()](fleet::PipelineReportProvider& p) { f->CreateReportsCollector(p); };
  } else if (const auto* local = fm.If<config::FleetManagementLocalConfig>()) {
    auto mgmt = fleet::NewManagementLocalConfig(dataDirectory, loader, allowRemoteCMD, options, *local, logger);
    if (!mgmt) return std::unexpected(mgmt.error());
    m.localConfig = std::move(*mgmt);
    // Signals and metrics go to the inner manager, while the runner is the wrapper around it.
    m.localConfig->Inner().SetSignalHub(hub);
    m.configStringRunnable = m.localConfig.get();
    m.metrics = fleet::NewOlderMetrics(m.localConfig->Inner());
    m.fleetURL = local->url;
    m.createReportsCollector = [l = m.localConfig.get()](fleet::PipelineReportProvider& p) {
      l->CreateReportsCollector(p);
    };
  } else if (const auto* legacy = fm.If<config::FleetManagementLegacy>()) {
    auto metrics = fleet::NewMetrics(options, *legacy, logger);
    if (!metrics) return std::unexpected(metrics.error());
    m.metrics = std::move(*metrics);
    m.fleetURL = legacy->url;
  }
  return m;
}

}  // namespace pivra::agent
