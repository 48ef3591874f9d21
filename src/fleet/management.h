// The fleet-management control loop: enrolls when the configuration asks for
// it, polls the service, carries out the actions it asks for (pull a new
// pipeline configuration and hand it to the configuration loop, push the
// management errors, refresh the access token, report the applied
// configuration), follows the server's version (the newest-format metrics
// service runs while it is 2 or more), its features ("reportMetrics") and
// its remote-logging settings (a debug-log sender), and keeps the error
// texts the metric reports carry.
//
// Run is one task. It owns its state and serves one event per iteration:
// a queued action, a configuration result, the poll timer, a SIGHUP or the
// end of its context. The timer, SIGHUP and the results all arrive as
// messages in one mailbox, in the order they happened; queued actions and
// messages take turns, so none starves the others. Nothing Run waits on can
// wait on Run: pulled texts go to the configuration loop through a one-slot
// hand-off served by a task of its own (a newer text replaces one not yet
// taken), and results come back through a one-slot queue where the newest
// wins, so neither side ever blocks on the other.
//
// Thread-safety: Run belongs to one task. AccessToken, Errors and the token
// getters may be called from any thread (one mutex guards the token and the
// error texts; nothing else is locked while it is held). CreateReportsCollector
// and SetSignalHub belong to start-up, before Run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fleet/config_runner.h"
#include "fleet/fleetapi/client.h"
#include "fleet/metrics_service.h"
#include "fleet/older_metrics.h"
#include "fleet/report_collector.h"
#include "fleet/reports.h"
#include "httpclient/options.h"
#include "logship/log_sender.h"
#include "pivralog/logger.h"
#include "rt/clock.h"
#include "rt/context.h"
#include "rt/signals.h"
#include "telemetry/collector.h"
#include "telemetry/server_feature.h"
#include "x/error.h"

namespace pivra::fleet {

// The error texts of the fleet connection and of the last configuration.
// Each setter records a change and marks a push as due; setting the text a
// field already holds changes nothing. Not locked: Management guards it.
class managementErrors {
 public:
  void setConfigResult(const std::string& s) { setResult(configResult_, s); }
  void setPullResult(const std::string& s) { setResult(pullResult_, s); }
  void setRefreshResult(const std::string& s) { setResult(refreshResult_, s); }
  void setPollResult(const std::string& s) { setResult(pollResult_, s); }
  void setReportConfigResult(const std::string& s) { setResult(reportConfigResult_, s); }

  // The texts that are set: configuration, pull, poll, refresh, report-config.
  std::vector<std::string> errors() const;

  bool pendingPush() const { return pendingPush_; }
  void clearPendingPush() { pendingPush_ = false; }

 private:
  void setResult(std::string& field, const std::string& s);

  std::string configResult_;
  std::string pullResult_;
  std::string refreshResult_;
  std::string pollResult_;
  std::string reportConfigResult_;
  bool pendingPush_ = false;
};

// The poll back-off: 1 s, doubling with every failure, at most 60 s.
class backoff {
 public:
  static constexpr rt::Duration kMin = std::chrono::seconds(1);
  static constexpr rt::Duration kMax = std::chrono::seconds(60);

  void Failed() { count_++; }
  void Reset() { count_ = 0; }
  rt::Duration Duration() const;

 private:
  uint64_t count_ = 0;
};

// The poll interval an answer asks for, never less than 1 s.
rt::Duration PollInterval(rt::Duration pollAfter);

struct AutoEnrollmentOptions {
  fleetapi::EnrollToken token;
  std::optional<int64_t> ephemeralTimeoutHours;
  bool header = false;
};

// What construction fills in (see construction.h).
struct ManagementSettings {
  std::string fleetDirectory;  // holds token.json
  std::shared_ptr<fleetapi::Client> client;
  std::string accessToken;  // "" when none is stored
  std::string mode;         // "full" or "localConfig"
  telemetry::SystemMetricsCollectorConfig systemMetricsCollectorConfig;
  std::vector<xhttp::HTTPClientOption> httpClientOptions;
  std::optional<AutoEnrollmentOptions> autoEnrollmentOptions;
  pivralog::Logger logger;
  // The machine identifier sent when enrolling; telemetry::MachineID()
  // when empty.
  std::function<std::string()> machineID;
  // Replace the metrics service's collection clock and /proc paths (tests).
  telemetry::CollectionOptions metricsOptions;
};

class Management final : public ConfigStringRunnable {
 public:
  explicit Management(ManagementSettings settings);
  ~Management() override;
  Management(const Management&) = delete;
  Management& operator=(const Management&) = delete;

  // Where Run takes SIGHUP from; without one no SIGHUP reaches the loop.
  void SetSignalHub(rt::SignalHub* hub) { hub_ = hub; }

  // The report collector of the newest metric format over `provider`, which
  // must outlive Run. Called once, before Run.
  void CreateReportsCollector(PipelineReportProvider& provider);

  // The control loop. No error when ctx ends (or a poll is cancelled);
  // fleetapi::ErrLostAuthorization when a poll is answered 401; the error of
  // auto-enrollment at start. The debug-log sender it started is left
  // running until the Management is destroyed.
  Error Run(const rt::Context& ctx, const ApplyFunc& apply) override;

  // For the metric senders.
  std::string AccessToken() const;
  std::vector<std::string> Errors() const;
  ErrorTextFunc ErrorsFunc() const;
  MetricsTokenFunc MetricsAccessTokenFunc() const;
  std::function<std::string()> AccessTokenFunc() const;
  std::shared_ptr<const telemetry::ServerFeature> ReportMetrics() const { return reportMetrics_; }
  const std::shared_ptr<fleetapi::Client>& Client() const { return client_; }
  const pivralog::Logger& Logger() const { return logger_; }
  const std::string& FleetDirectory() const { return fleetDirectory_; }

  // The hand-off of one configuration result from the configuration loop:
  // never blocks; an unread older result is replaced.
  void configResult(const rt::Context& ctx, const std::string& configString, const std::string& errorString);

  struct Loop;  // the state of one Run

 private:
  Error autoEnrollment(const rt::Context& ctx);
  Error enroll(const rt::Context& ctx);
  bool pull(const rt::Context& ctx);
  bool push(const rt::Context& ctx);
  void refresh(const rt::Context& ctx);
  void reportConfig(const rt::Context& ctx);
  void serverVersionChanged(const rt::Context& ctx, int64_t oldVersion, int64_t newVersion);
  void loggingConfigurationChanged(const rt::Context& ctx,
                                   const std::optional<fleetapi::PollLoggingConfiguration>& block);
  void shutdownLogSender(const rt::Context& ctx);

  template <class F>
  auto locked(F f) const {
    std::lock_guard lk(mu_);
    return f();
  }

  const std::string fleetDirectory_;
  const std::shared_ptr<fleetapi::Client> client_;
  const std::string mode_;
  const telemetry::SystemMetricsCollectorConfig systemMetricsCollectorConfig_;
  const std::vector<xhttp::HTTPClientOption> httpClientOptions_;
  const std::optional<AutoEnrollmentOptions> autoEnrollmentOptions_;
  const std::shared_ptr<telemetry::ServerFeature> reportMetrics_;
  const pivralog::Logger logger_;
  const std::function<std::string()> machineID_;
  const telemetry::CollectionOptions metricsOptions_;
  rt::SignalHub* hub_ = nullptr;
  std::shared_ptr<ReportCollector> reportCollector_;

  mutable std::mutex mu_;
  std::string accessToken_;   // guarded by mu_
  managementErrors errors_;   // guarded by mu_

  // Run's task only.
  std::string serverState_;
  std::string receivedConfigString_;
  std::string appliedConfigString_;
  std::unique_ptr<MetricsService> metricsService_;
  std::unique_ptr<logship::LogSender> logSender_;
  // The loop's inbox; shared with timers, tasks and result functions that
  // may outlive Run.
  const std::shared_ptr<Loop> loop_;
};

}  // namespace pivra::fleet
