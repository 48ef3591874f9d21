// The command sources (configuration type "cmd"): run a program as a child
// process and turn what it writes on standard output and standard error
// into events.
//
// IntervalCmdSource (mode "scheduled") starts the program every Interval,
// the first time at once; a run may last one Interval, after which its
// process group is killed and the next run starts right away. Its output is
// handed on line by line ("streaming") or as one event per stream and run
// ("consolidateOutput"). StreamingCmdSource (mode "streaming") keeps the
// program running, starting it again RestartStreamingAfter after it ended,
// and hands on its output line by line.
//
// Both are push-style sources for the pipeline's adapter and keep no read
// position. Every event is one SingleEventBatch whose field node in front of
// the base fields holds "@collect.timestamp", "@collect.stream" ("stdout" or
// "stderr"), "@collect.pid" and "@collect.cmd". Output is handed on with the
// source's context, also after a run's time limit, so what a killed run had
// written still arrives; the child's whole process group is killed at the
// end of every run and when the source ends, and with the agent (see
// reaper.h). Output cut to MaxBufferSize and failed runs are logged at warn
// at most once every 10 s per source, with what was cut or failed since. A
// child the source's end kills is no failure: Run then returns no error.
//
// Threads: Run is called once, on the pipeline's task, and runs one child
// at a time. That task also reads both output pipes and calls the
// receiver: while the receiver waits (the pipeline is full) nothing is
// read, the pipes fill and the child waits on its writes. The child is
// killed from whichever thread ends the run's context. Nothing outlives
// Run.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/fields.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "sources/adapter/adapter.h"
#include "sources/cmds/output.h"
#include "sources/cmds/process.h"
#include "sources/util/throttled_log.h"
#include "x/error.h"

namespace pivra::cmds {

// The output buffer size used when the pipeline sets no event size limit.
inline constexpr int64_t kDefaultMaxBufferSize = 1048576;
inline constexpr std::chrono::seconds kRestartStreamingAfter{5};

enum class OutputMode { Streaming, Consolidated };

// The process handling both sources share.
class CmdSource {
 public:
  // The longest line (streaming output) and the most bytes kept per stream
  // and run (consolidated output); kDefaultMaxBufferSize when the pipeline
  // gave 0 or less.
  int64_t MaxBufferSize = 0;
  std::string WorkingDir;          // empty: the agent's own
  std::vector<std::string> Args;   // the program first
  domain::FieldsPtr Fields;        // the base fields

  const std::optional<std::map<std::string, std::string>>& Environment() const { return environmentVars_; }

 protected:
  CmdSource(int64_t maxBufferSize, std::string workingDir, std::vector<std::string> args, domain::FieldsPtr fields,
            std::optional<std::map<std::string, std::string>> env, pivralog::Logger logger);

  // The description of one run: the program resolved, the environment
  // expanded now, and the command line as events and log lines show it.
  struct prepared {
    ProcessSpec spec;
    Error lookErr;  // the program could not be resolved, or its environment built
    std::string cmdLine;
  };
  prepared prepareCmd() const;

  // What a source logs at most every 10 s across its runs: output cut
  // to MaxBufferSize, and runs that failed ("Error during cmd execution" at
  // warn, with `count`, the runs failed since the line before, and the
  // latest one's error and `cmd`).
  struct runLogs {
    struct failed {
      int64_t count = 0;
      Error err;
      std::string cmd;
    };
    runLogs(const pivralog::Logger& logger, rt::Clock& clock);
    truncationLog cuts;
    sourceutil::ThrottledLog<failed> failures;
  };

  // One run with output handed on line by line. `runCtx` ends the child;
  // `outCtx` is what batches are handed on with; lines cut to
  // MaxBufferSize are reported to `cuts`, which the source keeps across
  // its runs. Returns the child's exit error, else the first reading error.
  Error runOnceStreaming(const rt::Context& runCtx, const rt::Context& outCtx, const prepared& p,
                         const interfaces::BatchReceiver& receiver, truncationLog& cuts);
  // One run with each stream's output as one event. Returns only errors
  // that are not the child's exit status.
  Error runOnce(const rt::Context& runCtx, const rt::Context& outCtx, const prepared& p,
                const interfaces::BatchReceiver& receiver, truncationLog& cuts);
  // A run's error, through `logs`; at debug only when the source's end
  // (a stop or a reload) ended the run: the agent killed the child itself.
  void logRunError(runLogs& logs, const Error& err, const prepared& p, bool endedBySource) const;

  const pivralog::Logger logger_;

 private:
  // What becomes of each stream's output (write and finish of standard
  // output, then of standard error), given the child's process id.
  using sinkMaker = std::function<std::array<outputStream, 2>(int64_t pid)>;
  struct result {
    Error startErr;  // the child did not start
    int64_t pid = 0;
    ExitState exit;
    Error readErr;   // the first reading error
  };
  // Starts the child with both output pipes and feeds what `sinksFor`
  // makes; once the child has ended its group is killed, the pipes are
  // drained and it is reaped.
  result execute(const rt::Context& runCtx, const prepared& p, const sinkMaker& sinksFor) const;
  // Hands one event on; a batch the receiver refuses is released by it.
  void send(const rt::Context& ctx, const interfaces::BatchReceiver& receiver, std::string line, const char* stream,
            int64_t pid, const std::string& cmdLine) const;
  void logProcessStats(const ExitState& st, int64_t pid, const std::string& cmdLine) const;
  void logStopped(const ExitState& st, int64_t pid, const std::string& cmdLine) const;

  std::optional<std::map<std::string, std::string>> environmentVars_;
};

class IntervalCmdSource final : public CmdSource, public adapter::LegacyLogSource {
 public:
  IntervalCmdSource(int64_t maxBufferSize, std::string workingDir, std::vector<std::string> args,
                    domain::FieldsPtr fields, std::optional<std::map<std::string, std::string>> env,
                    std::chrono::nanoseconds interval, OutputMode outputMode, pivralog::Logger logger);
  Error Run(const rt::Context& ctx, const interfaces::BatchReceiverFactory& newReceiver) override;

  std::chrono::nanoseconds Interval;
  OutputMode Output;
};

class StreamingCmdSource final : public CmdSource, public adapter::LegacyLogSource {
 public:
  StreamingCmdSource(int64_t maxBufferSize, std::string workingDir, std::vector<std::string> args,
                     domain::FieldsPtr fields, std::optional<std::map<std::string, std::string>> env,
                     pivralog::Logger logger);
  Error Run(const rt::Context& ctx, const interfaces::BatchReceiverFactory& newReceiver) override;

  std::chrono::nanoseconds RestartStreamingAfter = kRestartStreamingAfter;
};

// An interval of zero or less becomes 1 s, with a warning: runs would
// otherwise follow one another without a pause, each killed at its start.
std::shared_ptr<IntervalCmdSource> NewIntervalCmdSource(int64_t maxBufferSize, std::string workingDir,
                                                        std::vector<std::string> args, domain::FieldsPtr fields,
                                                        std::optional<std::map<std::string, std::string>> env,
                                                        std::chrono::nanoseconds interval, OutputMode outputMode,
                                                        pivralog::Logger logger);

std::shared_ptr<StreamingCmdSource> NewStreamingCmdSource(int64_t maxBufferSize, std::string workingDir,
                                                          std::vector<std::string> args, domain::FieldsPtr fields,
                                                          std::optional<std::map<std::string, std::string>> env,
                                                          pivralog::Logger logger);

}  // namespace pivra::cmds
