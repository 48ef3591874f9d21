// One run of the agent: the fixed start-up steps (flags, configuration,
// logging, database, root context with its signal task), the run step and
// the clean-ups.
//
// Each step yields an exit code, a message for standard error and whether
// start-up goes on; Main turns the first step that stops, or the run step's
// end, into the process's exit code and message.
//
// The signal task takes the stop signals over for the whole of Main: the
// first SIGINT or SIGTERM cancels the root context, which ends start-up
// (exit code 0) or the run step. A second one, or 15 s without the agent
// having ended, logs what every task is waiting on and ends the process at
// once with exit code 1.
//
// Thread-safety: Main runs on the main thread, once. The signal task reads
// only what the constructor set; the root context is cancelled on a thread
// of its own.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/config_loop.h"
#include "database/database.h"
#include "domain/config/parse.h"
#include "domain/config/records.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "rt/signals.h"
#include "httpclient/options.h"

namespace pivra::agent {

// The root command's flag values.
struct RootFlags {
  std::string configFile;
  bool printVersion = false;
  bool logPretty = false;
  std::string logLevel;
  bool allowInsecureHTTP = false;
};

// An exit code and a message for standard error ("" when there is nothing to
// say). A step that stops start-up sets stop.
struct StepResult {
  int code = 0;
  std::string message;
  bool stop = false;
};

// Set in the environment of a test only: with "1" the run step starts one
// more task that ignores cancellation, with "afterdone" it registers a
// function on the root context that never returns once cancelled; either
// way the forced exit can be seen.
inline constexpr const char* kTestStuckTaskEnv = "PIVRA_TEST_STUCK_TASK";

class Program {
 public:
  Program(RootFlags flags, rt::SignalHub& hub);
  // Waits for the cancelling of the root context, then stops and joins the
  // signal task unless it is forcing the exit.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The start-up steps, the run step and the clean-ups: (exit code, message).
  std::pair<int, std::string> Main();

 private:
  StepResult InitFlags();
  StepResult InitConfig();
  void InitLogging();
  StepResult InitDatabase();
  void InitContext();
  void CloseDatabase();
  // Flushes the shipped debug log, for at most 5 s.
  void CloseLogging();
  std::pair<int, std::string> Run(std::vector<xhttp::HTTPClientOption> httpOptions);

  void SignalTask(rt::SignalSubscription sub);
  void StartCancel();
  [[noreturn]] void ForceExit();
  std::string DataDirectory() const;

  const RootFlags flags_;
  rt::SignalHub& hub_;
  config::StaticConfig staticConfig_;
  config::Context configContext_;
  std::optional<config::PipelineConfig> localPipelineConfig_;
  std::unique_ptr<LocalFileLoader> loader_;
  std::unique_ptr<database::Database> database_;
  // The root context; context_ is it with the agent logger attached.
  rt::Context root_;
  rt::CancelFunc cancel_;
  rt::Context context_;
  pivralog::Logger logger_;

  // Ends the signal task when Main is over.
  rt::Context signalStop_;
  rt::CancelFunc stopSignals_;
  std::thread signalTask_;
  // Runs cancel_ for the signal task; none once the destructor has begun.
  std::mutex cancelMu_;
  bool ending_ = false;      // guarded by cancelMu_
  std::thread canceller_;    // guarded by cancelMu_
};

}  // namespace pivra::agent
