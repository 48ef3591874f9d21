// Building the fleet-management component for the two managed modes: "full",
// where the service delivers the pipelines and the control loop is the
// configuration-text runner, and "localConfig", where the local file's
// loader keeps that role while the control loop still enrolls, polls,
// reports and sends metrics (ManagementWithLocalConfig runs both).
//
// Thread-safety: the constructors and CreateReportsCollector belong to
// start-up; Run to one task.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "domain/config/records.h"
#include "fleet/config_runner.h"
#include "fleet/management.h"
#include "fleet/older_metrics.h"
#include "httpclient/options.h"
#include "pivralog/logger.h"

namespace pivra::fleet {

// The options of the fleet connection: the TLS record's (insecure only when
// set), the proxy setting for `url`, then the caller's options in order.
std::vector<xhttp::HTTPClientOption> prepareHTTPClientOptions(const std::string& url, const config::Proxy& proxy,
                                                              const std::vector<xhttp::HTTPClientOption>& options,
                                                              const config::TLS& tls, const pivralog::Logger& logger);

// Construction of the control loop: labels (a repeated name keeps its later
// value), the fleet directory, the enrollment blob ("could not decode
// enrollmentToken: %w") and the stored token (its read error, unless
// auto-enrollment will enroll).
std::expected<std::unique_ptr<Management>, Error> newManagement(std::shared_ptr<fleetapi::Client> client,
                                                                const std::string& dataDirectory,
                                                                const std::vector<config::Label>& labels,
                                                                const std::string& mode, bool allowRemoteCMD,
                                                                const config::Optional<config::AutoEnrollment>& ae,
                                                                std::vector<xhttp::HTTPClientOption> options,
                                                                pivralog::Logger logger);

std::expected<std::unique_ptr<Management>, Error> NewManagementFull(
    const std::string& dataDirectory, bool allowRemoteCMD, const std::vector<xhttp::HTTPClientOption>& options,
    const config::FleetManagementFull& record, pivralog::Logger logger);

// Mode "localConfig": the control loop beside the local file loader, whose
// results it reports; the first rejected local text ends Run with that
// text's error text.
class ManagementWithLocalConfig final : public ConfigStringRunnable {
 public:
  // loader must outlive Run.
  ManagementWithLocalConfig(std::unique_ptr<Management> management, ConfigStringRunnable& loader)
      : management_(std::move(management)), localConfigLoader_(loader) {}

  // Three tasks: the control loop (which never applies what it pulls), the
  // loader (its texts go to `apply`; their results to the control loop) and
  // a waiter that fails the group with the first rejected text.
  Error Run(const rt::Context& ctx, const ApplyFunc& apply) override;

  void CreateReportsCollector(PipelineReportProvider& provider) { management_->CreateReportsCollector(provider); }
  Management& Inner() { return *management_; }

 private:
  std::unique_ptr<Management> management_;
  ConfigStringRunnable& localConfigLoader_;
};

std::expected<std::unique_ptr<ManagementWithLocalConfig>, Error> NewManagementLocalConfig(
    const std::string& dataDirectory, ConfigStringRunnable& loader, bool allowRemoteCMD,
    const std::vector<xhttp::HTTPClientOption>& options, const config::FleetManagementLocalConfig& record,
    pivralog::Logger logger);

// The sender of the older metric formats for a managed mode: every 60 s,
// with the current access token (API version 2), the management errors and
// the "reportMetrics" feature of the control loop, which must outlive it.
std::unique_ptr<Metrics> NewOlderMetrics(const Management& management);

}  // namespace pivra::fleet
