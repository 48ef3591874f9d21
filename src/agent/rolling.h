// The rolling pipelines controller: owns the current generation of pipelines
// (the pipelines set up from one pipeline configuration, the task group they
// run in and the function that cancels it) and replaces it when, and only
// when, a new configuration differs from the current one or a certificate,
// key or CA file it names holds other content than when the generation was
// set up (certificates are renewed in place). It also turns the
// pipeline controller's running totals into per-source reports for fleet
// management (ProcessReport).
//
// Replacing a generation waits for its whole end: the pipeline controller
// lets its deliveries in flight finish (within a bound) and its sources
// record what was acknowledged, and the positions are written before the
// next generation reads them. A generation that ended with an error is
// logged and replaced like any other, so one failed task never blocks every
// later change. A generation
// whose set-up failed is cancelled and joined before SetConfig returns: none
// of its tasks overlaps the next one.
//
// Threads: SetConfig runs on one task at a time (the main task at start-up,
// then the configuration loop). ProcessReport may be called from any thread,
// concurrently with SetConfig and with itself; one lock over the current
// configuration and the last report makes consecutive reports describe
// consecutive, non-overlapping intervals. The destructor cancels and joins
// the running generation; it must not run concurrently with either call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/named_files.h"
#include "diagnostics/diagnostics.h"
#include "domain/config/records.h"
#include "domain/pipeline_state.h"
#include "domain/report.h"
#include "fleet/reports.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "rt/task_group.h"
#include "x/error.h"

namespace pivra::controller {
class PipelineController;
}

namespace pivra::agent {

// What the rolling controller needs of the pipeline controller. The real one
// is ControllerPipelines; tests put a fake in its place.
class Pipelines {
 public:
  virtual ~Pipelines() = default;
  // Sets up one generation under ctx, its long-lived tasks in group.
  virtual Error SetupPipelines(const rt::Context& ctx, rt::TaskGroup& group,
                               const std::map<std::string, config::Source>& sources,
                               const std::map<std::string, config::Sink>& sinks,
                               const config::Settings& settings) = 0;
  // Says which sources come next, before the running ones end: a syslog
  // source whose socket they keep leaves its open connections for them.
  virtual void ExpectSources(const std::map<std::string, config::Source>& sources) { (void)sources; }
  // Said once a failed set-up has ended: no pipeline runs, and the syslog
  // listeners turn new clients away until one does.
  virtual void NothingRuns() {}
  // Waits until every pipeline set up so far has ended and the positions
  // their sources recorded are written.
  virtual void Drain() = 0;
  // Keeps the pipelines served while the token lives, though the agent be
  // stopping: a change of generation holds it from the old one's end to
  // the new one's set-up. Null when nothing serves them any more.
  virtual std::shared_ptr<void> KeepServing() { return nullptr; }
  // Published totals (never decreasing), errors since the previous call,
  // diagnostics; empty when ctx ends first.
  virtual domain::PipelineReport Report(const rt::Context& ctx) = 0;
};

// The pipeline controller behind the Pipelines seam; pc must outlive it.
std::unique_ptr<Pipelines> ControllerPipelines(controller::PipelineController& pc);

using fleet::LogSource;
using fleet::LogSourceError;
using fleet::ProcessedReport;

class RollingPipelinesController : public fleet::PipelineReportProvider {
 public:
  // fleetURL: the fleet-management URL of the configuration, "" when none.
  RollingPipelinesController(std::unique_ptr<Pipelines> pipelines, std::string fleetURL, pivralog::Logger logger);
  ~RollingPipelinesController();
  RollingPipelinesController(const RollingPipelinesController&) = delete;
  RollingPipelinesController& operator=(const RollingPipelinesController&) = delete;

  // Applies config unless it equals what runs now (by the configuration
  // difference) and the certificate, key and CA files it names hold what
  // they held when that was set up. While no generation runs (at first, or
  // after a failed set-up) what runs is the empty configuration, so any
  // other is set up. The new generation runs under a child of ctx. On a
  // set-up error nothing runs afterwards and the current configuration
  // stays the previous one. The named files are taken from `judged` (as a
  // reload's check read them) or read once here; their set-up loads those
  // same bytes (see rt::ReadJudgedFile).
  Error SetConfig(const rt::Context& ctx, const config::PipelineConfig& config,
                  std::shared_ptr<const rt::JudgedFiles> judged = nullptr);

  // Replaces the running generation with one of the same configuration
  // when a file it names changed since it was set up, and sets the current
  // configuration up again while nothing runs; nothing when a named file
  // cannot be used now (each such file logged). The files are taken from
  // `judged`, or read here. On the task that calls SetConfig.
  Error RenewChangedFiles(const rt::Context& ctx, std::shared_ptr<const rt::JudgedFiles> judged = nullptr);

  // The configuration last set up: the running generation's, or the one a
  // failed RenewChangedFiles left nothing running for. Any thread.
  config::PipelineConfig Current();

  // Per-source reports of the current configuration since the previous
  // call, and the diagnostics problems.
  ProcessedReport ProcessReport(const rt::Context& ctx) override;

 private:
  void StopGeneration();
  Error Replace(const rt::Context& ctx, const config::PipelineConfig& config, NamedFilesRead files);
  void LogChangedFiles(const NamedFileDigests& files) const;

  const std::unique_ptr<Pipelines> pipelines_;
  const std::string fleetURL_;
  const pivralog::Logger logger_;

  // Only the task that calls SetConfig and RenewChangedFiles touches these;
  // all three are empty while no generation runs.
  rt::CancelFunc cancel_;
  std::unique_ptr<rt::TaskGroup> group_;
  NamedFileDigests files_;  // as read for the running generation

  std::mutex mu_;
  config::PipelineConfig current_;        // guarded by mu_; written only on that task
  domain::PipelineReport lastReport_;     // guarded by mu_
};

// The rolling controller over the process's pipeline controller.
std::unique_ptr<RollingPipelinesController> NewRollingPipelinesController(controller::PipelineController& pc,
                                                                          std::string fleetURL,
                                                                          pivralog::Logger logger);

}  // namespace pivra::agent
